#pragma once
// cmark-gfm (the markdown parser and its GitHub extensions), loaded on its first
// use instead of with the program: a session that has shown no answer yet does
// not pay for loading it. The parser's functions the client calls are defined in
// markdown_library.cpp and forward to the loaded library; its types and constants
// still come from cmark-gfm's headers. A function the client starts to call is
// added to the list there (the link names any that is missing).
//
// When the library cannot be loaded, the first call ends the program with a
// message that names the library and the loader's reason.

#include <QString>

namespace qv {

// Loads the parser library `core` and its extensions library `extensions` (names
// as QLibrary takes them, with `version`) and resolves every function the client
// calls. Empty when all is there, else what is missing. The process's own copy is
// loaded once, on the first call of a parser function; this loads the named ones
// (again, when they are the same).
QString markdownLibraryProblem(const QString &core, const QString &extensions, const QString &version);

// The names and version the client loads.
QString markdownCoreLibrary();
QString markdownExtensionsLibrary();
QString markdownLibraryVersion();

}  // namespace qv
