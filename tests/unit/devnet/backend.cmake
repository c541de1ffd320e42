zv_test(fake_backend_test SOURCES fake_backend_test.cpp LIBS zv_devnet zv_core)
