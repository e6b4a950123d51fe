# Timer library: the cost of one tick with 1,000 periodic timers, and how late their
# callbacks run on the real timer thread; ticks, wake-ups and the other timers'
# times beside a pulse emitter at its 10 ms floor.
tavik_bench(NAME chronel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/chronel_bench.cpp DEPS chronel tavik_test_support)
