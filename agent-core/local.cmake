# Local machine services: hardware and load figures, and the local Ollama server.
target_sources(zv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/core/system_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/ollama_setup.cpp
)
if(APPLE)
  target_sources(zv_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/core/ollama_setup_macos.cpp)
else()
  target_sources(zv_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/core/ollama_setup_linux.cpp)
endif()
