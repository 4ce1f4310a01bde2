/*
 * Loads the cmark-gfm parser and its extensions at run time and defines, under the parser's own
 * names, functions that pass their calls on to the loaded libraries. One macro list yields the
 * index, the name table and the forwarders, so an entry added there reaches all three. The first
 * forwarded call loads both libraries and resolves the whole list, and a failure ends the process
 * at that point. A separate check does the same loading into a holder of its own and returns the
 * problem as text instead.
 */
#include "platform/markdown_library.h"

#include <QLibrary>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>

// Every parser function the client calls: name, parameters, arguments.
#define QV_MARKDOWN_FUNCTIONS(X)                                                                                  \
    X(cmark_arena_reset, (void), ())                                                                              \
    X(cmark_find_syntax_extension, (const char *name), (name))                                                    \
    X(cmark_get_arena_mem_allocator, (void), ())                                                                  \
    X(cmark_gfm_core_extensions_ensure_registered, (void), ())                                                    \
    X(cmark_gfm_extensions_get_table_alignments, (cmark_node * node), (node))                                     \
    X(cmark_gfm_extensions_get_table_columns, (cmark_node * node), (node))                                        \
    X(cmark_gfm_extensions_get_tasklist_item_checked, (cmark_node * node), (node))                                \
    X(cmark_node_first_child, (cmark_node * node), (node))                                                        \
    X(cmark_node_free, (cmark_node * node), (node))                                                               \
    X(cmark_node_get_heading_level, (cmark_node * node), (node))                                                  \
    X(cmark_node_get_list_delim, (cmark_node * node), (node))                                                     \
    X(cmark_node_get_list_start, (cmark_node * node), (node))                                                     \
    X(cmark_node_get_list_tight, (cmark_node * node), (node))                                                     \
    X(cmark_node_get_list_type, (cmark_node * node), (node))                                                      \
    X(cmark_node_get_literal, (cmark_node * node), (node))                                                        \
    X(cmark_node_get_start_line, (cmark_node * node), (node))                                                     \
    X(cmark_node_get_title, (cmark_node * node), (node))                                                          \
    X(cmark_node_get_type, (cmark_node * node), (node))                                                           \
    X(cmark_node_get_type_string, (cmark_node * node), (node))                                                    \
    X(cmark_node_get_url, (cmark_node * node), (node))                                                            \
    X(cmark_node_insert_before, (cmark_node * node, cmark_node * sibling), (node, sibling))                       \
    X(cmark_node_next, (cmark_node * node), (node))                                                               \
    X(cmark_parser_attach_syntax_extension, (cmark_parser * parser, cmark_syntax_extension * extension),          \
      (parser, extension))                                                                                        \
    X(cmark_parser_feed, (cmark_parser * parser, const char *buffer, size_t len), (parser, buffer, len))          \
    X(cmark_parser_finish, (cmark_parser * parser), (parser))                                                     \
    X(cmark_parser_free, (cmark_parser * parser), (parser))                                                       \
    X(cmark_parser_get_syntax_extensions, (cmark_parser * parser), (parser))                                      \
    X(cmark_parser_new, (int options), (options))                                                                 \
    X(cmark_parser_new_with_mem, (int options, cmark_mem *mem), (options, mem))                                   \
    X(cmark_render_html, (cmark_node * root, int options, cmark_llist *extensions), (root, options, extensions))

namespace qv {

namespace {

// Turns each listed name into an index: cmark_arena_reset is 0, cmark_find_syntax_extension is 1.
// The enum is scoped, so these names do not clash with the functions themselves. count has to stay
// last, as its value is the number of entries and sizes both arrays.
enum class Function {
#define QV_MARKDOWN_ENUM(name, params, args) name,
    QV_MARKDOWN_FUNCTIONS(QV_MARKDOWN_ENUM)
#undef QV_MARKDOWN_ENUM
        count
};

// Built from the same list as Function, so the text at position i is the name of the function with
// index i.
constexpr std::array<const char *, size_t(Function::count)> kFunctionNames = {
#define QV_MARKDOWN_NAME(name, params, args) #name,
    QV_MARKDOWN_FUNCTIONS(QV_MARKDOWN_NAME)
#undef QV_MARKDOWN_NAME
};

// The two libraries with every function resolved, or what is missing.
struct Loaded {
    QLibrary core;
    QLibrary extensions;
    // Indexed by Function. Entries are null until load fills them, and those after a failure stay
    // null.
    std::array<QFunctionPointer, size_t(Function::count)> functions{};
    // Empty when both libraries loaded and the whole list was resolved.
    QString problem;
};

// Returns an empty text on success, or a text about the first thing that went wrong. It stops
// there, so the pointers may be used only after an empty result.
QString load(Loaded &into, const QString &core, const QString &extensions, const QString &version)
{
    into.core.setFileNameAndVersion(core, version);
    if (!into.core.load()) return QStringLiteral("cannot load %1 (%2)").arg(core, into.core.errorString());
    into.extensions.setFileNameAndVersion(extensions, version);
    if (!into.extensions.load())
        return QStringLiteral("cannot load %1 (%2)").arg(extensions, into.extensions.errorString());
    for (size_t i = 0; i < kFunctionNames.size(); ++i) {
        QFunctionPointer f = into.core.resolve(kFunctionNames[i]);
        // The table and task list functions belong to the extensions library, so a name the core
        // does not give is looked up there. A name found in the core is not looked up again.
        if (!f) f = into.extensions.resolve(kFunctionNames[i]);
        // Checking the whole list here reports an absent function at load time, before a forwarder
        // could call through a null pointer.
        if (!f) return QStringLiteral("%1 lacks %2").arg(core, QString::fromLatin1(kFunctionNames[i]));
        into.functions[i] = f;
    }
    return {};
}

// The process's copy, loaded at the first call (from any thread) and kept loaded
// for the rest of the process (QLibrary unloads only on unload()).
const Loaded &library()
{
    // The language runs this initialiser once, and other threads that arrive meanwhile wait for
    // it. The object is never deleted, so the pointers remain usable while other static objects
    // are destroyed at exit.
    static const Loaded *const loaded = [] {
        auto *l = new Loaded;
        l->problem = load(*l, markdownCoreLibrary(), markdownExtensionsLibrary(), markdownLibraryVersion());
        return l;
    }();
    // qFatal ends the process, so the return below is reached only with a complete table.
    if (!loaded->problem.isEmpty())
        qFatal("Quorvane: the markdown library is missing or incomplete: %s", qPrintable(loaded->problem));
    return *loaded;
}

// The first call pays for the loading; later ones only test the stored problem and index the
// array. f must be a listed function, because count lies one past the end.
QFunctionPointer markdownFunction(Function f) { return library().functions[size_t(f)]; }

}  // namespace

QString markdownCoreLibrary() { return QStringLiteral("cmark-gfm"); }

QString markdownExtensionsLibrary() { return QStringLiteral("cmark-gfm-extensions"); }

// The libraries' file names carry their whole version (libcmark-gfm.so.0.29.0.gfm.6);
// QLibrary ignores it on Windows.
QString markdownLibraryVersion() { return QStringLiteral(QV_CMARK_VERSION); }

// Works on a local holder, so a failure neither reaches qFatal nor touches the process's copy.
// Whatever it managed to load stays loaded after the holder is gone, as QLibrary's destructor does
// not unload.
QString markdownLibraryProblem(const QString &core, const QString &extensions, const QString &version)
{
    Loaded probe;
    return load(probe, core, extensions, version);
}

}  // namespace qv

namespace {

// Left without a body, so using it with anything but a plain function pointer fails to compile.
template <typename F>
struct ResultOf;
// Picks the return type out of a function pointer type, which is why the macro list needs no
// return types. For cmark_node_next the pointer type is cmark_node *(*)(cmark_node *), so type is
// cmark_node *.
template <typename R, typename... A>
struct ResultOf<R (*)(A...)> {
    using type = R;
};

}  // namespace

// The forwarders, with the C linkage of their declarations in cmark-gfm's headers.
#define QV_MARKDOWN_FORWARD(name, params, args)                                                          \
    ResultOf<decltype(&::name)>::type name params                                                        \
    {                                                                                                    \
        return reinterpret_cast<decltype(&::name)>(qv::markdownFunction(qv::Function::name)) args;       \
    }
// Defines one global function per entry. The listed parameters must match the header's declaration
// exactly, since only a definition of that same function takes on its C linkage. Each body casts
// the generic pointer back to the function's real type before calling, as a call through another
// type is undefined. The return also suits the void functions, because C++ lets them return a void
// expression.
QV_MARKDOWN_FUNCTIONS(QV_MARKDOWN_FORWARD)
#undef QV_MARKDOWN_FORWARD
