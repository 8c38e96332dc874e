# Build configuration: the hosts and keys a deployment sets when it builds. The defaults use reserved
# names (.example/.test), so a default build never sends traffic to a host that is not ours.

set(KORVANE_PRODUCT_NAME "Korvane" CACHE STRING "Product name")
set(KORVANE_IDENTIFIER "com.korvane.app" CACHE STRING "Application identifier")
set(KORVANE_SERVICE_HOST "korvane.example" CACHE STRING "Production service host (origin https://<host>)")
set(KORVANE_SERVICE_WWW_HOST "www.korvane.example" CACHE STRING "The service's www host")
set(KORVANE_SECOND_WEB_DOMAIN "korvane-app.example" CACHE STRING "The service's second web domain")
set(KORVANE_SECOND_WEB_WWW_HOST "www.korvane-app.example" CACHE STRING "The second domain's www host")
set(KORVANE_IDENTITY_PROVIDER_HOST "accounts.identity.example" CACHE STRING "Identity provider sign-in host")
set(KORVANE_STORAGE_DOMAIN "storage.example" CACHE STRING "Object storage provider's domain")
# The version the program reports (parsed as a semantic version at start; one that does not parse
# ends the start with exit code 101).
set(KORVANE_APP_VERSION "0.6.0" CACHE STRING "Application version")
set(KORVANE_UPDATER_ENDPOINT "https://updates.korvane.example/desktop/latest.json" CACHE STRING "Updater endpoint")
set(KORVANE_UPDATER_PUBKEY "" CACHE STRING "Updater minisign public key")
set(KORVANE_LOCAL_SCHEME "korvane" CACHE STRING "The app's own local scheme (origin <scheme>://localhost)")

# --- Demo builds only (desktop helper; for review) ---
# A certificate file that the desktop program trusts for the service host, and for it alone: the dev
# service's self-signed certificate in a demo build. The product build leaves it empty.
set(KORVANE_DEV_TRUST_CERT "" CACHE FILEPATH "Demo only: certificate the program trusts for the service host")
# --- end of demo block ---

set(KORVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.h.in ${KORVANE_GENERATED_DIR}/korvane/build_config.h COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_config.cpp.in ${KORVANE_GENERATED_DIR}/build_config.cpp @ONLY)
