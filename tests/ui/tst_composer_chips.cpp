// The composer's toolbar chips and palette over the chat controller: the mode
// chip and its menu, the workspace chip with the folder picker (a root only after
// confirmation), the model chip, the resources chip, the palette. Screenshots of
// the chips, the open mode menu and the palette when QV_SHOT_DIR names a folder.

#include "support/wait_bound.h"
#include "ui/chat/composer_chips.h"

#include "chat/chat_controller.h"
#include "i18n/tr.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/chat_fakes.h"
#include "support/shot_frame.h"
#include "support/virtual_clock.h"
#include "ui/widgets/qv_theme.h"

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using namespace qv::test;

// Puts the composer's controls on a small frame, works them as a user would and checks what
// reaches the controller, the stores and the composer text. Tests that need a controller build
// their own Page, so stores and scripted answers are not shared; language, layout direction and
// theme belong to the whole process. The usual path is to show the frame, open a chip's menu,
// click a row found by its key and read the result, with a bounded wait where the change comes
// through the event loop. A test that writes the page state directly has to call sync() before it
// looks at the chips.
class TstComposerChips : public QObject {
    Q_OBJECT

    struct Page {
        // Declaration order matters: the controller gets the addresses of the stores and the clock
        // above it, and the frame comes after it. Members are destroyed in reverse, so the widgets
        // go before the controller, and the controller before what it points to.
        MemoryPreferenceStore prefs;
        ScopedVirtualClock clock;
        ChatStore chats;
        AuthStore auth;
        SovereigntyStore sovereignty;
        // Shared with the controller's ports, so a test can still script answers and read the
        // questions asked after the controller is built.
        std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
        std::unique_ptr<ChatController> controller;
        QWidget frame;
        // Takes the place of the composer's input field; the controls read and replace it through
        // the two callbacks given in the constructor.
        QString text;
        ComposerControls *controls = nullptr;

        Page()
        {
            AppContext context;
            context.chats = &chats;
            context.auth = &auth;
            context.sovereignty = &sovereignty;
            context.preferences = &prefs;
            context.clock = &clock.clock;
            ChatPorts ports;
            ports.prompts = prompts;
            // Built on the same virtual clock that the context hands out, so timers and controller
            // agree on the time.
            ports.timers = std::make_shared<FakeTimers>(clock.clock);
            ChatMachine machine = ChatMachine::system();
            // Only "/" counts as a root here, whatever the system running the test, so the root
            // confirmation in workspaceChip() does not depend on the platform. It is replaced
            // before the machine is assigned to the ports.
            machine.isRoot = [](const QString &f) { return f == QLatin1String("/"); };
            ports.machine = machine;
            controller = std::make_unique<ChatController>(context, ports);
            auto *layout = new QVBoxLayout(&frame);
            auto *row = new QHBoxLayout;
            // Both callbacks hold this Page's address, so a Page has to stay where it was built.
            controls = new ComposerControls(
                controller.get(), [this] { return text; }, [this](const QString &t) { text = t; }, &frame);
            layout->addWidget(controls->palette());
            // As the composer's toolbar orders them.
            row->addWidget(controls->mode());
            row->addWidget(controls->model());
            row->addWidget(controls->workspace());
            row->addWidget(controls->resources());
            row->addStretch();
            layout->addLayout(row);
            frame.resize(720, 120);
        }
    };

    // Sends a left click to the widget's centre in its own coordinates, so a 100 by 30 row is hit
    // at (50, 15). QVERIFY returns only from this helper: for a null widget the failure is
    // recorded and no click is sent, but the calling test carries on.
    static void click(QWidget *w)
    {
        QVERIFY(w);
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    }

private Q_SLOTS:
    // The tests compare labels with English text, so the language is fixed before the first of
    // them runs.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    // The count follows the two switches; switches keep the menu open, a mode closes it and is stored.
    void modeMenu()
    {
        Page page;
        page.frame.show();
        ModeToggle *mode = page.controls->mode();
        QCOMPARE(mode->label(), QStringLiteral("Ask"));
        // Logs starts on and supervisor off, which makes 1; turning logs off below gives 0, and
        // turning supervisor on gives 1 again.
        QCOMPARE(mode->count(), 1);
        mode->click();
        QVERIFY(mode->menu());
        click(mode->menu()->row(QStringLiteral("mode-menu-logs")));
        QCOMPARE(mode->count(), 0);
        QVERIFY(mode->menu() && mode->menu()->isVisible());
        click(mode->menu()->row(QStringLiteral("mode-menu-supervisor")));
        QCOMPARE(mode->count(), 1);
        QVERIFY(page.controller->state().supervisor);
        click(mode->menu()->row(QStringLiteral("auto")));
        // menu() turns null only once the closed menu is gone, which may take a turn of the event
        // loop, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(!mode->menu(), kWaitBoundMs);
        QCOMPARE(page.controller->state().mode, QStringLiteral("auto"));
        QCOMPARE(mode->label(), QStringLiteral("Auto"));
        // The stored value comes from the logs click above. The optional tells a stored false from
        // a preference that was never written.
        QCOMPARE(page.prefs.getBool(QStringLiteral("show_logs")), std::optional<bool>(false));
        QCOMPARE(page.controller->approvalMode(), QStringLiteral("auto"));
    }

    // The open menu is raised: a shadow reaching its elevation around it darkens the
    // window beside its edges, lets clicks through, and goes when the menu closes.
    void menuCastsItsShadow()
    {
        Page page;
        page.frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page.frame));
        // Taken before the menu opens, as the picture that the shadowed one is compared with.
        const QImage before = page.frame.grab().toImage();
        ModeToggle *mode = page.controls->mode();
        mode->click();
        ChipMenu *menu = mode->menu();
        QVERIFY(menu && menu->isVisible());
        // A QPointer, so that the last check can see the shadow widget destroyed and not merely
        // hidden.
        QPointer<QWidget> shadow = menu->shadow();
        QVERIFY(shadow && shadow->isVisible());
        // As a child of the frame the shadow appears in frame.grab(), while the menu, a window of
        // its own, does not.
        QCOMPARE(shadow->parentWidget(), &page.frame);
        QVERIFY(shadow->testAttribute(Qt::WA_TransparentForMouseEvents));
        // The position of a window is in screen coordinates, so it is mapped into the frame before
        // it is compared with the shadow's geometry.
        const QRect over(page.frame.mapFromGlobal(menu->pos()), menu->size());
        QCOMPARE(shadow->geometry(), over.adjusted(-ChipMenu::kElevation, -ChipMenu::kElevation,
                                                   ChipMenu::kElevation, ChipMenu::kElevation));
        // Samples 20 pixels below the menu's top, but no lower than the frame's last row. With a
        // frame 120 high, a menu starting at 50 gives 70 and one starting at 110 gives 119; one
        // starting at 119 or lower fails the next check.
        const int y = qMin(over.top() + 20, page.frame.height() - 1);
        QVERIFY2(y > over.top(), "the menu starts inside the frame");
        const QImage after = page.frame.grab().toImage();
        // One point lies three pixels right of the menu, within the shadow, the other near the
        // frame's right edge, beyond it. The far one must keep its exact colour, which shows that
        // the darkening is local and not a change of the whole frame.
        const QPoint beside(over.right() + 3, y), far(page.frame.width() - 3, y);
        QVERIFY(!over.contains(far) && !shadow->geometry().contains(far));
        QCOMPARE(after.pixel(far), before.pixel(far));
        QVERIFY2(qGray(after.pixel(beside)) < qGray(before.pixel(beside)),
                 qPrintable(QStringLiteral("%1 then %2").arg(qGray(before.pixel(beside))).arg(qGray(after.pixel(beside)))));
        menu->close();
        QTRY_VERIFY_WITH_TIMEOUT(!shadow, kWaitBoundMs);
    }

    // A mode's row is as high as its text drawn at the row's width: the long Auto
    // description has the same small margin above its title and below its last line
    // as the ticked Ask row, not a band of empty space.
    void modeRowsFitTheirText()
    {
        Page page;
        page.frame.show();
        ModeToggle *mode = page.controls->mode();
        mode->click();
        QVERIFY(mode->menu());
        for (const QString &value : {QStringLiteral("ask"), QStringLiteral("auto"), QStringLiteral("plan")}) {
            QWidget *row = mode->menu()->row(value);
            QVERIFY(row);
            const QImage image = row->grab().toImage();
            // A pixel near the top right corner serves as the row's background, so a ticked row
            // with a fill is measured against its own colour.
            const QRgb ground = image.pixel(image.width() - 2, 1);
            int first = -1, last = -1;
            // Finds the first and last pixel rows holding text. The columns at both sides are left
            // out so that the icon does not count, and the grey difference of 60 ignores faint
            // edges.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 41; x < image.width() - 40; ++x)
                    if (qAbs(qGray(image.pixel(x, y)) - qGray(ground)) > 60) {
                        if (first < 0) first = y;
                        last = y;
                        break;
                    }
            // With nothing found, first stays -1 and the margin above would pass as -1, so this is
            // checked beforehand.
            QVERIFY2(first >= 0, qPrintable(value));
            // For a row 50 pixels high with text from 9 to 40, both margins are 9.
            const int above = first, below = image.height() - 1 - last;
            QVERIFY2(above <= 14 && below <= 14,
                     qPrintable(QStringLiteral("%1: %2 px above, %3 px below").arg(value).arg(above).arg(below)));
        }
    }

    // Assistive technology sees the two switches as check boxes with their state, and
    // toggling one there acts as a click does.
    void menuSwitchesAreAccessibleToggles_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("initially");
        QTest::newRow("logs") << "mode-menu-logs" << "Logs" << true;
        // The starting states match modeMenu(), where the count begins at 1.
        QTest::newRow("supervisor") << "mode-menu-supervisor" << "Supervisor" << false;
    }
    void menuSwitchesAreAccessibleToggles()
    {
        QFETCH(QString, key);
        QFETCH(QString, title);
        QFETCH(bool, initially);
        Page page;
        page.frame.show();
        ModeToggle *mode = page.controls->mode();
        mode->click();
        QVERIFY(mode->menu());
        QWidget *row = mode->menu()->row(key);
        QVERIFY(row);
        // Qt keeps and frees this interface, so the test does not delete it.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::CheckBox);
        QCOMPARE(a->text(QAccessible::Name), title);
        QVERIFY(a->state().checkable);
        QCOMPARE(bool(a->state().checked), initially);
        QAccessibleActionInterface *act = a->actionInterface();
        QVERIFY(act);
        QVERIFY(act->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        // Goes through the accessibility interface with no mouse event, so it covers a different
        // way in from click().
        act->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(bool(a->state().checked), !initially);
        const ChatPageState &state = page.controller->state();
        // Reads the controller's own flag for the switch, since a row could change its look
        // without the setting following.
        QCOMPARE(key == QLatin1String("mode-menu-logs") ? state.showLogs : state.supervisor, !initially);
        QVERIFY(mode->menu() && mode->menu()->isVisible());  // a switch keeps the menu open
    }

    // The open menu's window has round corners, not only its border line: the
    // corners are cut from the window's shape.
    void menuCornersAreRound()
    {
        Page page;
        page.frame.show();
        ModeToggle *mode = page.controls->mode();
        mode->click();
        ChipMenu *menu = mode->menu();
        QVERIFY(menu && menu->isVisible());
        const QRect r = menu->rect();
        // A widget with no mask returns an empty region, which is why emptiness is ruled out
        // first.
        const QRegion shape = menu->mask();
        QVERIFY(!shape.isEmpty());
        QVERIFY(shape.contains(r.center()));
        // The middles of the top and left edges stay inside, so the shape is cut at the corners
        // and not all round.
        QVERIFY(shape.contains(QPoint(r.center().x(), 0)) && shape.contains(QPoint(0, r.center().y())));
        for (const QPoint corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
            QVERIFY2(!shape.contains(corner), qPrintable(QStringLiteral("%1,%2").arg(corner.x()).arg(corner.y())));
        // Cut along the rounded border: two pixels in along a diagonal are inside.
        QVERIFY(shape.contains(r.topLeft() + QPoint(2, 2)) && shape.contains(r.bottomRight() - QPoint(2, 2)));
        menu->close();
    }

    // A palette item's icon is drawn 14 pixels high, the mode menu's 17.
    void iconSizesOfPaletteAndMenu()
    {
        // The height of the strongly blue pixels of an image (the accent icon), or 0.
        const auto blueHeight = [](const QImage &image) {
            // -1 means that no blue row was found yet. Both ends count: blue from row 12 to row 25
            // gives 25 - 12 + 1 = 14.
            int top = -1, bottom = -1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // Blue must exceed red by more than 90 in a nearly opaque pixel, which keeps
                    // out greys, the pale accent fill of a row and thin smoothed edges.
                    if (c.blue() - c.red() > 90 && c.alpha() > 200) {
                        if (top < 0) top = y;
                        bottom = y;
                    }
                }
            return top < 0 ? 0 : bottom - top + 1;
        };
        // Paints the glyph alone at a known size and measures it in the same way. A glyph need not
        // fill its square, so icons are compared with this height and not with 14 or 17 directly.
        const auto drawn = [&](Glyph glyph, int size) {
            QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            paintGlyph(p, glyph, QRectF(10, 10, size, size), toQColor(kSeedColour));
            p.end();
            return blueHeight(image);
        };
        AppTheme::instance().apply(buildLightTheme(), false);
        CommandPalette palette;
        palette.resize(300, 200);
        palette.setItems({PaletteItem{PaletteItem::Kind::command, QStringLiteral("/plan"), QStringLiteral("Plan"), {}}});
        palette.show();
        QVERIFY(palette.itemRow(0));
        // Makes sure that the two sizes measure at least 2 pixels apart; otherwise the tolerance
        // of 1 used below could not tell them from each other.
        QVERIFY(drawn(Glyph::bolt, 17) - drawn(Glyph::bolt, 14) >= 2);
        const int paletteIcon = blueHeight(palette.itemRow(0)->grab().toImage());
        QVERIFY2(qAbs(paletteIcon - drawn(Glyph::bolt, 14)) <= 1, qPrintable(QString::number(paletteIcon)));

        Page page;
        page.frame.show();
        ModeToggle *mode = page.controls->mode();
        mode->click();
        QVERIFY(mode->menu());
        QWidget *ask = mode->menu()->row(QStringLiteral("ask"));
        QVERIFY(ask);
        // The current mode's row: its icon and check mark in the accent, on a light accent fill.
        QImage row = ask->grab().toImage();
        // Only the 40 leftmost columns are measured, because the check mark further along has the
        // same accent colour.
        const int menuIcon = blueHeight(row.copy(0, 0, 40, row.height()));
        QVERIFY2(qAbs(menuIcon - drawn(Glyph::shield, 17)) <= 1, qPrintable(QString::number(menuIcon)));
        mode->menu()->close();
    }

    // Palette descriptions keep to one line however long, so every item is as high as
    // one with a short description.
    void paletteDescriptionsKeepToOneLine()
    {
        CommandPalette palette;
        // Far too narrow for the long description, so its row would grow if the text were wrapped.
        palette.resize(260, 200);
        PaletteItem shortOne{PaletteItem::Kind::command, QStringLiteral("/plan"), QStringLiteral("Plan"), {}};
        PaletteItem longOne{PaletteItem::Kind::command, QStringLiteral("/review"),
                            QStringLiteral("Review this code for bugs, security issues, quality, naming and "
                                           "everything else a careful reader would look at"),
                            {}};
        palette.setItems({shortOne, longOne});
        QCOMPARE(palette.items().size(), 2);
        QVERIFY(palette.itemRow(0) && palette.itemRow(1));
        QCOMPARE(palette.itemRow(1)->height(), palette.itemRow(0)->height());
    }

    // Without a conversation, a folder picked makes one; a root needs a yes; Home clears it.
    // The picker says what it chooses and opens where the conversation works.
    void workspaceChip()
    {
        Page page;
        page.frame.show();
        WorkspaceChip *chip = page.controls->workspace();
        QCOMPARE(chip->label(), QStringLiteral("Home"));
        // The scripted picker answers with this folder, so no real dialog opens.
        page.prompts->folders = {QStringLiteral("/home/me/proj/")};
        chip->click();
        click(chip->menu()->row(QStringLiteral("pick")));
        // active() is empty until the pick has made a conversation; waiting for it first keeps the
        // next line from reading an empty optional.
        QTRY_VERIFY_WITH_TIMEOUT(page.chats.active().has_value(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(page.chats.active()->workspace, std::optional<QString>(QStringLiteral("/home/me/proj/")), kWaitBoundMs);
        // The label is the last part of the path, with the closing slash ignored: "/home/me/proj/"
        // gives "proj".
        QCOMPARE(chip->label(), QStringLiteral("proj"));
        QCOMPARE(page.prompts->folderAsks.size(), 1);
        QCOMPARE(page.prompts->folderAsks[0].title, QStringLiteral("Choose a workspace folder"));
        QCOMPARE(page.prompts->folderAsks[0].confirmLabel, QStringLiteral("Use as workspace"));
        QCOMPARE(page.prompts->folderAsks[0].startFolder, std::nullopt);

        page.prompts->folders = {QStringLiteral("/")};
        page.prompts->confirms = {false};
        chip->click();
        click(chip->menu()->row(QStringLiteral("pick")));
        QTRY_VERIFY_WITH_TIMEOUT(page.prompts->asked.contains(QStringLiteral("confirm:confirm_root_workspace")), kWaitBoundMs);
        QCOMPARE(page.prompts->folderAsks.size(), 2);
        QCOMPARE(page.prompts->folderAsks[1].startFolder, std::optional<QString>(QStringLiteral("/home/me/proj/")));
        // Gives the event loop time after the refusal; without it the check could pass just
        // because a wrong change had not arrived yet.
        QTest::qWait(10);
        QCOMPARE(page.chats.active()->workspace, std::optional<QString>(QStringLiteral("/home/me/proj/")));

        // Only the confirmation changes; folders is not set again, and the pick must still come
        // back as "/".
        page.prompts->confirms = {true};
        chip->click();
        click(chip->menu()->row(QStringLiteral("pick")));
        QTRY_COMPARE_WITH_TIMEOUT(page.chats.active()->workspace, std::optional<QString>(QStringLiteral("/")), kWaitBoundMs);

        chip->click();
        click(chip->menu()->row(QStringLiteral("home")));
        // Read without a wait: going Home asks nothing, so the change is made within the click.
        QCOMPARE(page.chats.active()->workspace, std::nullopt);
        QCOMPARE(chip->label(), QStringLiteral("Home"));
    }

    void modelChipPicksAndReloads()
    {
        Page page;
        page.frame.show();
        // Written straight into the page state, which the chip follows only after sync().
        page.controller->pageState().models = {QJsonObject{{"name", "qwen-coder-7b"}, {"source", "local"}}};
        page.controls->sync();
        ModelChip *chip = page.controls->model();
        QCOMPARE(chip->label(), QStringLiteral("Default"));
        int reloads = 0;
        // Opening the menu must ask for a reload each time, and the signal comes during click(),
        // so the count is read at once.
        connect(chip, &ModelChip::reloadRequested, this, [&] { ++reloads; });
        chip->click();
        QCOMPARE(reloads, 1);
        // The entry reads as the chip will once it is chosen.
        QCOMPARE(chip->menu()->row(QStringLiteral("qwen-coder-7b"))->accessibleName(), QStringLiteral("coder 7b"));
        click(chip->menu()->row(QStringLiteral("qwen-coder-7b")));
        // Page starts with no conversation, so choosing a model has to make one. The full name is
        // stored, and only the label is shortened.
        QTRY_COMPARE_WITH_TIMEOUT(page.chats.active()->model, std::optional<QString>(QStringLiteral("qwen-coder-7b")), kWaitBoundMs);
        QCOMPARE(chip->label(), QStringLiteral("coder 7b"));
        chip->click();
        QCOMPARE(reloads, 2);
        // This key only names the row: choosing it clears the conversation's model and does not
        // store "__default__".
        click(chip->menu()->row(QStringLiteral("__default__")));
        QTRY_COMPARE_WITH_TIMEOUT(page.chats.active()->model, std::nullopt, kWaitBoundMs);
    }

    void resourcesAndPalette()
    {
        Page page;
        page.frame.show();
        // A child of a hidden window is never visible, so the frame is shown first; otherwise this
        // check would prove nothing.
        QVERIFY(!page.controls->resources()->isVisible());
        page.controller->pageState().resources = {QJsonObject{{"name", "Sales"}, {"type", "mcp"}}};
        page.controls->sync();
        QVERIFY(page.controls->resources()->isVisible());
        page.text = QStringLiteral("what sold best?");
        page.controls->resources()->click();
        click(page.controls->resources()->menu()->row(QStringLiteral("Sales")));
        QCOMPARE(page.text, QStringLiteral("In Sales, what sold best?"));

        page.text = QStringLiteral("/");
        // There is no input field here to report the edit, so the test passes the new text on
        // itself.
        page.controls->textChanged(page.text);
        QVERIFY(page.controls->palette()->isVisible());
        // A lone slash lists five items, so index 4 below is the last one.
        QCOMPARE(page.controls->palette()->items().size(), 5);
        click(page.controls->palette()->itemRow(4));
        QCOMPARE(page.text, qv::tr(QStringLiteral("slash_fix_prompt")));
        QVERIFY(!page.controls->palette()->isVisible());
    }

    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // Language, direction and theme are set before Page is built, so the chips are
                // created under them.
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                Page page;
                test::fillWithThemeBackground(page.frame);
                page.controller->pageState().resources = {QJsonObject{{"name", "Sales"}}};
                // Makes a conversation first, because the next line dereferences activeId().
                page.chats.newChat();
                page.chats.setWorkspace(*page.chats.activeId(), QStringLiteral("/home/me/مشروع"));
                page.controls->sync();
                page.text = QStringLiteral("/");
                page.controls->textChanged(page.text);
                // Taller than the 120 pixels set by Page, to leave room for the open palette.
                page.frame.resize(720, 300);
                page.frame.show();
                // Lets the event loop lay out and paint the frame before it is grabbed.
                QTest::qWait(20);
                // Two languages by two themes give four bases, such as chips_en_light, and each
                // gets a picture of the frame and one of the menu.
                const QString base = QStringLiteral("%1/chips_%2_%3").arg(dir, lang, dark ? "dark" : "light");
                QVERIFY(page.frame.grab().save(base + QStringLiteral(".png")));
                page.controls->mode()->click();
                QTest::qWait(20);
                QVERIFY(page.controls->mode()->menu()->grab().save(base + QStringLiteral("_menu.png")));
                page.controls->mode()->menu()->close();
            }
        }
        // Both settings outlast this test, so they go back to what initTestCase() and the other
        // tests expect.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TstComposerChips)
#include "tst_composer_chips.moc"
