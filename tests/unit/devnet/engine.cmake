zv_test(fake_engine_test SOURCES fake_engine_test.cpp LIBS zv_devnet)
