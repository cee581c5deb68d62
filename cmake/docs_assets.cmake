# The viewer of GET /docs: files of the swagger-ui-dist package, which scripts/install-deps
# puts into build-tools/npm, copied to docs-assets/ beside the service binary. Without the
# package the service still builds; /docs then answers 503 saying what is missing.
set(lw_docs_viewer_dir ${PROJECT_SOURCE_DIR}/build-tools/npm/node_modules/swagger-ui-dist)
# Keep in step with the allow-list in src/ops/docs_page.cpp.
set(lw_docs_assets swagger-ui.css swagger-ui-bundle.js favicon-32x32.png)

set(lw_docs_copies)
foreach(asset IN LISTS lw_docs_assets)
  if(NOT EXISTS ${lw_docs_viewer_dir}/${asset})
    message(WARNING "${lw_docs_viewer_dir}/${asset} is missing: run scripts/install-deps and "
                    "configure again, or GET /docs answers 503")
    return()
  endif()
  set(copy ${CMAKE_BINARY_DIR}/docs-assets/${asset})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${lw_docs_viewer_dir}/${asset} ${copy}
    DEPENDS ${lw_docs_viewer_dir}/${asset}
    COMMENT "Copying ${asset} for the docs page" VERBATIM)
  list(APPEND lw_docs_copies ${copy})
  # Compressed once here, so the service answers clients that accept gzip without work of its
  # own; -n keeps the file's name and time out, so the same bytes give the same ETag.
  if(asset MATCHES "\\.(js|css)$")
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${copy} ${copy}.gz
      DEPENDS ${copy}
      COMMENT "Compressing ${asset} for the docs page" VERBATIM)
    list(APPEND lw_docs_copies ${copy}.gz)
  endif()
endforeach()
add_custom_target(docs_assets ALL DEPENDS ${lw_docs_copies})
add_dependencies(lodgeway docs_assets)
