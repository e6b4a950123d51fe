tavik_fuzz(NAME fuzz_user_migration SOURCES fuzz_user_migration.cpp DEPS tavik_user)
