# Rules engine: events through if-then rules beside the bare model round trip,
# and the expression actions' parse and evaluation.
tavik_bench(NAME rules_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_bench.cpp DEPS tavik_rules statra fmt::fmt)
