#pragma once
// What the build itself knows about where it came from, written at every build:
// the build number shown beside the version (given by the release build, else the
// number of commits of the source tree, else in a shallow clone the commit's short
// name, else "dev"), the commit it was read at
// (empty when not read) and the source tree's folder.

namespace qv {

const char *buildNumber();
const char *buildCommit();
const char *buildSourceDir();

}  // namespace qv
