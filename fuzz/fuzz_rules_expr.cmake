tavik_fuzz(NAME fuzz_rules_expr SOURCES fuzz_rules_expr.cpp DEPS tavik_rules_expr)
