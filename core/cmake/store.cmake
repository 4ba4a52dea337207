add_library(ov_store STATIC store.cpp state_file.cpp commit.cpp staging.cpp open_install.cpp log.cpp watchdog.cpp)
target_link_libraries(ov_store PUBLIC ov_base)
list(APPEND OV_CORE_LIBS ov_store)
