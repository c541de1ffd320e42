# Sources of the development inference engine beyond fake_engine.cpp.
target_sources(zv_devnet PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/fake_engine_text.cpp
)
