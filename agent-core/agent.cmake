# The running node: task queue and workers, heartbeat, and the agent that wires them together.
add_library(zv_agent STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/core/queue_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/heartbeat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/agent_defaults.cpp
)
target_include_directories(zv_agent PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(zv_agent PUBLIC zv_ai zv_core)
