tavik_fuzz(NAME fuzz_netlink_ack SOURCES fuzz_netlink_ack.cpp DEPS wgiface_lib)
