# `cmake --install BUILD --prefix DIR` lays out what a host builds against:
#   DIR/lib/libtallyhub.so, DIR/lib/libfaultwatch.so and the crash handler
#   beside it (the library starts it from its own folder),
#   DIR/include/tallyhub/tallyhub.h, DIR/include/faultwatch/faultwatch.h,
#   DIR/lib/pkgconfig/tallyhub.pc and faultwatch.pc.
# The pkg-config files locate the prefix from their own place, so the tree
# may be installed under any prefix and moved afterwards.

install(TARGETS tallyhub faultwatch LIBRARY DESTINATION lib)
if(TARGET embercase_handler)
  install(TARGETS embercase_handler RUNTIME DESTINATION lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/tallyhub/tallyhub.h DESTINATION include/tallyhub)
install(FILES ${PROJECT_SOURCE_DIR}/include/faultwatch/faultwatch.h DESTINATION include/faultwatch)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/pkgconfig/tallyhub.pc ${PROJECT_SOURCE_DIR}/cmake/pkgconfig/faultwatch.pc
        DESTINATION lib/pkgconfig)
