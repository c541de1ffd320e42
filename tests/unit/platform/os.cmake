zv_test(secrets_test SOURCES secrets_test.cpp LIBS zv_os)
zv_test(paths_test SOURCES paths_test.cpp LIBS zv_os)
