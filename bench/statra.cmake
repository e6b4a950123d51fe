# Model library: request round trips against a bare cross-thread request and reply,
# reads of a leaf and of a 20,000-leaf root, and the console lines of a big write.
tavik_bench(NAME statra_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/statra_bench.cpp DEPS statra)
