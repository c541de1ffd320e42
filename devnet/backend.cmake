# The development backend: its library part needs the node wire messages of the agent core.
target_link_libraries(zv_devnet PUBLIC zv_core)

add_executable(zv-devnet main.cpp)
target_link_libraries(zv-devnet PRIVATE zv_devnet)
