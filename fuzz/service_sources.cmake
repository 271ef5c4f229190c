# kelm_manager's sources for the fuzz builds (everything but the mains of its
# two programs) and the link sources it shares; `top` is the repository root.
file(GLOB KELM_FUZZ_SOURCES CONFIGURE_DEPENDS
  ${top}/service/*.cpp ${top}/service/ZarnixLib/*.cpp ${top}/link/*.cpp)
list(FILTER KELM_FUZZ_SOURCES EXCLUDE REGEX "/service/(main|kelm_client)\\.cpp$")
find_package(Boost 1.81 REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
set(KELM_FUZZ_LIBRARIES Boost::headers spdlog::spdlog nlohmann_json::nlohmann_json lua5.4 mosquitto)
set(KELM_FUZZ_INCLUDES ${top}/service ${top})
# The request processor loads the real flow scripts from here.
set(KELM_FUZZ_DEFINITIONS KELM_FLOWS_DIR="${top}/service")
