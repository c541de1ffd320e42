# The AI engine (payload records, the engine and its two providers) and the task runner that
# drives it. Separate from zv_core so that both can grow without touching the same lines.
add_library(zv_ai STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/ai_engine/payloads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ai_engine/provider_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ai_engine/ollama_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ai_engine/openai_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ai_engine/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/task_runner.cpp
)
target_include_directories(zv_ai PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(zv_ai PUBLIC zv_core)
