# The configuration side of the shared code (document nodes, metadata,
# values, records) stands on the configuration libraries.
if(TARGET kor_configng AND TARGET kor_config)
  target_link_libraries(tixsrv INTERFACE kor_configng kor_config)
endif()
