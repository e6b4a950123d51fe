# Access control: password verification at the stored iteration count (every Basic
# request pays it), TOTP checks, and audit entries per second (serialising, and
# appending with the data sync every entry gets).
tavik_bench(NAME auth_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp DEPS tavik_auth tavik_user tavik_audit_log)
