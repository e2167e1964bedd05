# The gateway's operations pieces, usable on their own: the DNS-01 hook and
# the small HTTP/1.1 servers for the admin address and port 80.
add_library(kelvo_gateway_ops
  ${CMAKE_CURRENT_LIST_DIR}/dns_hook.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_head.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cc
)
kelvo_options(kelvo_gateway_ops)
target_link_libraries(kelvo_gateway_ops PUBLIC kelvo_acme kelvo_h2 kelvo_net kelvo_base)

# The tests find scripts/pebble here when the environment does not say.
kelvo_test(gateway_dns_hook_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dns_hook_test.cc
  LIBS kelvo_gateway_ops nlohmann_json::nlohmann_json)
target_compile_definitions(gateway_dns_hook_test PRIVATE KELVO_ACME_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
kelvo_test(gateway_http_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cc
  LIBS kelvo_gateway_ops nlohmann_json::nlohmann_json)
target_compile_definitions(gateway_http_server_test PRIVATE KELVO_ACME_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
