// The folders of src/ are one-way layers. From the bottom:
//
//   platform, core, i18n, tools, state, present, voice, chat, ui, app
//
// A file includes headers of its own folder and of folders below it only. The
// check reads every source file's #include "folder/..." lines; there are no
// exceptions.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

const QStringList kLayers{QStringLiteral("platform"), QStringLiteral("core"),    QStringLiteral("i18n"),
                          QStringLiteral("tools"),    QStringLiteral("state"),   QStringLiteral("present"),
                          QStringLiteral("voice"),    QStringLiteral("chat"),    QStringLiteral("ui"),
                          QStringLiteral("app")};

const QString kSrc = QStringLiteral(QV_TEST_DATA_DIR "/../../src");

struct Include {
    QString file;  // relative to src/
    int line = 0;
    QString target;
};

QList<Include> includesAgainstTheOrder(const QString &root, QStringList *unknownFolders)
{
    static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([A-Za-z0-9_]+)/[^\"]*\""));
    QList<Include> out;
    QDirIterator it(root, {QStringLiteral("*.h"), QStringLiteral("*.cpp"), QStringLiteral("*.inc")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        const QString folder = rel.section(QLatin1Char('/'), 0, 0);
        const qsizetype own = kLayers.indexOf(folder);
        if (own < 0) {
            if (!unknownFolders->contains(folder)) unknownFolders->append(folder);
            continue;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        int number = 0;
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine());
            ++number;
            const auto m = include.match(line);
            if (!m.hasMatch()) continue;
            const qsizetype target = kLayers.indexOf(m.captured(1));
            if (target < 0 || target <= own) continue;  // not one of ours (a Qt folder), or allowed
            out.append(Include{rel, number, m.captured(0).trimmed()});
        }
    }
    return out;
}

QString describe(const QList<Include> &list)
{
    QStringList lines;
    for (const Include &i : list) lines << QStringLiteral("%1:%2: %3").arg(i.file).arg(i.line).arg(i.target);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

class TstLayers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void includesFollowTheLayerOrder()
    {
        QVERIFY2(QDir(kSrc).exists(QStringLiteral("core")), qPrintable(kSrc));
        QStringList unknown;
        const QList<Include> bad = includesAgainstTheOrder(kSrc, &unknown);
        QVERIFY2(unknown.isEmpty(), qPrintable(QStringLiteral("folders of src/ that have no place in the layer order: ")
                                               + unknown.join(QStringLiteral(", "))));
        QVERIFY2(bad.isEmpty(), qPrintable(QStringLiteral("includes against the layer order:\n") + describe(bad)));
    }

    // The check itself finds an include that goes up (a comment that marks it
    // does not excuse it), and passes one that goes down.
    void theCheckSeesAViolation()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("core"));
        QDir(dir.path()).mkpath(QStringLiteral("ui/run"));
        const auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write(QStringLiteral("core/a.cpp"), "#include \"core/a.h\"\n  #  include \"ui/run/x.h\"\n#include <QString>\n");
        write(QStringLiteral("ui/run/x.cpp"), "#include \"core/a.h\"\n#include \"platform/p.h\"\n");
        write(QStringLiteral("core/b.h"), "#include \"state/s.h\"  // layer-exception: transitional\n");
        QStringList unknown;
        QList<Include> bad = includesAgainstTheOrder(dir.path(), &unknown);
        std::sort(bad.begin(), bad.end(), [](const Include &a, const Include &b) { return a.file < b.file; });
        QCOMPARE(describe(bad), QStringLiteral("core/a.cpp:2: #  include \"ui/run/x.h\"\n"
                                               "core/b.h:1: #include \"state/s.h\""));
        QVERIFY(unknown.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstLayers)
#include "tst_layers.moc"
