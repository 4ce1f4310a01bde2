#pragma once
// What the build itself knows about where it came from, written at configure time:
// the build number shown beside the version (given by the release build, else the
// number of commits of the source tree, else "dev"), the commit it was counted at
// (empty when not counted) and the source tree's folder.

namespace qv {

const char *buildNumber();
const char *buildCommit();
const char *buildSourceDir();

}  // namespace qv
