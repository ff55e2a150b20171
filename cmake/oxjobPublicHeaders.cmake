# The headers installed for agents: what the umbrella oxjob/oxjob.h includes,
# and nothing else. A header that is not listed here stays private to the
# library and the programs built with it (the record text helpers, the
# registration's private half, the session server, the record families only
# the servers exchange). A public header may include only public headers; the
# test that compiles each installed header alone finds one that does not.
set(OXJOB_PUBLIC_HEADERS
  oxjob/oxjob.h
  platform/oxjob_export.h
  platform/CCommandLineArguments.h
  platform/CZuError.h
  platform/ClientCache.h
  platform/EvEvent.h
  platform/FXString.h
  platform/MDProcess.h
  platform/MDTime.h
  platform/OXPlatformInfo.h
  platform/OXSemaphorUtil.h
  platform/OXSharedMemUtil.h
  platform/OxCriticalSection.h
  platform/OxThread.h
  platform/net/COxNetwork.h
  platform/net/FrameChannel.h
  platform/net/OxSessionPoolServer.h
  platform/net/oxsDatabuf_v2.h
  platform/wire/RecordCodec.h
  platform/wire/RecordDesc.h
  platform/wire/records/ControlRecords.h
  platform/xml/AppMessages.h
  platform/xml/CNMessageBase.h
  platform/xml/JobManagerMessages.h
  jobclient/oxJobTypes.h
  jobclient/oxJobClnt.h
  jobclient/JobClientHelper.h
  jobtypes/OXArchCheckClnt.h
  jobtypes/OXBLROperationClnt.h
  jobtypes/OXBaseAdminJobClnt.h
  jobtypes/OXBkpJobClnt.h
  jobtypes/OXCdrJobClnt.h
  jobtypes/OXDROrchestrationClnt.h
  jobtypes/OXFDCClnt.h
  jobtypes/OXHMDRBkpClnt.h
  jobtypes/OXJobReporter.h
  jobtypes/OXLibaryOperationsClnt.h
  jobtypes/OXPatchUpdateClnt.h
  jobtypes/OXSelectiveDeleteClnt.h
  jobtypes/OXSendLogFileClnt.h
  jobtypes/OXStatelessBkpClnt.h
  jobtypes/OXVMManagementClnt.h
  jobtypes/oxRstJobClnt.h
  common/JobManager/oxjobctrlclient.h
  registration/JobManagerRegistration.h
  registration/OXIndexRestoreClnt.h
  registration/RegistrationGuard.h
  registration/RestoreJobManagerRegistration.h)

# Stages every public header, and the generated version header, under
# <build>/include/oxjob/ as it is installed. OXJOB_STAGED_HEADERS names the
# staged files.
function(oxjob_stage_headers out_dir)
  set(staged)
  foreach(h ${OXJOB_PUBLIC_HEADERS} oxjob/version.h)
    if(h STREQUAL "oxjob/version.h")
      set(src ${CMAKE_CURRENT_BINARY_DIR}/generated/oxjob/version.h)
    else()
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    endif()
    # oxjob/<name> lands at include/oxjob/<name>; every other folder below it.
    string(REGEX REPLACE "^oxjob/" "" rel ${h})
    set(dst ${out_dir}/oxjob/${rel})
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${dst} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/StageHeader.cmake
      DEPENDS ${src} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/StageHeader.cmake VERBATIM)
    list(APPEND staged ${dst})
  endforeach()
  set(OXJOB_STAGED_HEADERS ${staged} PARENT_SCOPE)
endfunction()
