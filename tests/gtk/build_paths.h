// Paths of this build tree that the real-window tests run or read. They are defined in one unit that
// the build generates (build_paths.cpp in the build folder), so no other test object names the build
// folder and the compiler cache serves them to a tree in another folder. Empty where this build has
// no such file (the asset fixture and the updater's key exist only in the demo configuration).
#pragma once

namespace korvane::gtk::testing::build {

extern const char* const kDesktopExe;        // the program, `korvane`
extern const char* const kBuildDir;          // the build folder (`cmake --install` takes it)
extern const char* const kCMakeCommand;      // the cmake that configured this build
extern const char* const kWebProcessModule;  // the web-process module the program carries
extern const char* const kTestArtifactDir;   // screenshots of the program tests
extern const char* const kPlantedModule;     // a stranger's module (navigation_gate_test.cpp)
extern const char* const kGatePeer;          // plays a web process at the gate (navigation_gate_test.cpp)
extern const char* const kCallForger;        // a stand-in web process's module folder (ipc_bridge_test.cpp)
extern const char* const kAssetFixtureExe;   // the program with the fixture bundle
extern const char* const kDevUpdaterKey;     // the secret key the dev service's packages are signed with

}  // namespace korvane::gtk::testing::build
