# The installed tree beyond the SDK (platform/ and interfaces/ install theirs):
# every module of the server process in one folder, as the build tree has them
# in bin/, so that the server finds the wave fitter beside itself.
set(KVO_PROCESS_MODULES KvoMp3Transcoder WaveFitter KvoFileSource DlnaSrc KvoHostObjects)
set_target_properties(${KVO_PROCESS_MODULES} PROPERTIES INSTALL_RPATH "${KVO_MODULE_INSTALL_RPATH}")
install(TARGETS ${KVO_PROCESS_MODULES} LIBRARY DESTINATION ${KVO_MODULE_INSTALL_DIR})

include(cmake/KvoPackage.cmake)
