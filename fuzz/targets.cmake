# What each harness links beyond the sanitizer runtime.
set(bv_fuzz_links
    base64_hex bv::base
    utf8 bv::base
    text_unicode bv::core-algo
    code_chunker bv::core-algo
    prose_chunker bv::core-algo
    secret_mask bv::core-algo
    questions bv::core-algo
    instant_answer bv::core-algo
    store_rows bv_fuzz_store
    egress_addresses bv::egress
    wordpiece bv::inference
    json_tokenizer bv::inference
    records_command_args bv::records
    records_files bv::records
    update_feed bv::updater
    bundle_manifest bv_fuzz_store
    sealed_file bv::kept-conversations
    websocket_frames bv_fuzz_frames
    doc_html bv::doc-extract
    doc_rtf bv::doc-extract
    doc_csv bv::doc-extract
    doc_docx bv::doc-extract
    doc_xlsx bv::doc-extract
    doc_pptx bv::doc-extract
    doc_tables bv::doc-extract
    doc_pdf_text bv::doc-extract
    doc_pdf_filters bv::doc-extract
    doc_pdf_scan bv::doc-extract
    doc_page_image bv::doc-extract
    doc_extract_entry bv::doc-extract)
while(bv_fuzz_links)
  list(POP_FRONT bv_fuzz_links name lib)
  if(TARGET bv_fuzz_${name})
    target_link_libraries(bv_fuzz_${name} PRIVATE ${lib})
  endif()
endwhile()
foreach(t ${bv_fuzz_targets})
  get_target_property(linked ${t} LINK_LIBRARIES)
  if(NOT linked)
    message(FATAL_ERROR "fuzz: ${t} has no library in fuzz/targets.cmake")
  endif()
endforeach()
# The scan harness reads the worker's plan reply, whose wire form is private.
if(TARGET bv_fuzz_doc_pdf_scan)
  target_include_directories(bv_fuzz_doc_pdf_scan PRIVATE ${BV_ROOT}/components/doc-extract/src)
endif()
