#pragma once
// The artifact panel at the end side of the chat page: what the agent produced in
// the active conversation. Collapsed, a 40 px strip (a tap anywhere asks to open
// it); open, 320 px with four tabs: the final report ready to copy, the files the
// agent wrote, the test runs of the turn and the audit view. Inputs are set by
// the page on every redraw; unchanged inputs change nothing on screen.

#include "present/run_cards.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;

namespace qv {

class AnswerMarkdown;
class OutputCard;
class Clock;
class PictureBudget;
class CopyAnswerButton;
class ArtifactTab;
class PanelPill;
class PanelEmptyView;

// One written file: icon, base name with its folder below, the tool, and a chevron
// when it has a preview to show. An entry with an "href" opens instead.
class FileRow : public QWidget {
    Q_OBJECT
public:
    explicit FileRow(const QJsonObject &entry, QWidget *parent = nullptr);

    // Takes a new entry; the expanded flag stays.
    void setEntry(const QJsonObject &entry);
    const QJsonObject &entry() const { return m_entry; }

    bool expanded() const { return m_expanded; }
    bool hasChevron() const;
    bool opens() const;
    QString baseText() const;
    QString folderText() const;  // empty when not shown
    QString toolText() const;
    QTextEdit *previewView() const { return m_preview; }
    // As a tap on the row does.
    void tap();

Q_SIGNALS:
    // The row's artifact link and the entry's path.
    void openRequested(const QString &href, const QString &path);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void restyle();
    void alignNames();
    QString previewText() const;

    QJsonObject m_entry;
    bool m_expanded = false;
    QWidget *m_icon;
    QLabel *m_base;
    QLabel *m_folder;
    QLabel *m_tool;
    QWidget *m_chevron;
    QTextEdit *m_preview;
};

class ArtifactPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCollapsedWidth = 40;
    static constexpr int kOpenWidth = 320;
    static constexpr int kPreviewMaxHeight = 240;
    enum Tab { report = 0, files = 1, tests = 2, audit = 3 };

    // clock: the report copy's feedback runs on it.
    // pictures: the window's picture budget, for the cards.
    explicit ArtifactPanel(Clock &clock, QWidget *parent = nullptr, PictureBudget *pictures = nullptr);

    void setReport(const std::optional<QString> &report);
    void setModel(const std::optional<QString> &model);
    void setFiles(const QList<QJsonObject> &files);
    void setWorkspace(const std::optional<QString> &workspace);
    void setCards(const QList<RunCard> &cards);
    void setOpen(bool open);
    // The audit tab's view (the panel takes it over); a muted blank until one is set.
    void setAuditView(QWidget *view);

    bool isOpen() const { return m_open; }
    const std::optional<QString> &workspace() const { return m_workspace; }
    int selectedTab() const { return m_tab; }
    void selectTab(int tab);

    // What is shown, for tests and accessibility.
    QString tabText(int tab) const;
    QString badgeText() const;  // empty when no badge is shown
    bool reportShown() const;   // the report, not its empty view
    QString wordsText() const;
    QString modelText() const;
    QString emptyTitle() const;  // of the selected tab; empty when it has content
    QList<FileRow *> fileRows() const { return m_rows; }
    QList<OutputCard *> testCards() const { return m_cards; }
    AnswerMarkdown *reportView() const { return m_markdown; }
    QWidget *collapseButton() const;
    QWidget *copyButton() const;
    QWidget *tabButton(int tab) const;

Q_SIGNALS:
    void toggleRequested();
    // A tapped link with a non-empty target, or a file row's artifact link with its path.
    void linkOpened(const QString &target, const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void buildOpen();
    void refreshLabels();
    void refreshReport();
    void refreshFiles();
    void refreshTests();
    void refreshEmpty();

    Clock &m_clock;
    PictureBudget *m_pictures = nullptr;
    bool m_open = false;
    int m_tab = report;
    std::optional<QString> m_report;
    std::optional<QString> m_model;
    std::optional<QString> m_workspace;
    QList<QJsonObject> m_files;
    QList<RunCard> m_testCards;

    QStackedWidget *m_modes;
    QWidget *m_strip;
    QWidget *m_stripIcon;
    QLabel *m_badge;
    QWidget *m_stripText;
    QWidget *m_openView;
    QLabel *m_title;
    QWidget *m_collapse;
    QList<ArtifactTab *> m_tabs;
    QStackedWidget *m_views;
    // report
    QStackedWidget *m_reportStack;
    PanelEmptyView *m_reportEmpty;
    PanelPill *m_words;
    PanelPill *m_modelPill;
    CopyAnswerButton *m_copy;
    AnswerMarkdown *m_markdown;
    // files
    QStackedWidget *m_filesStack;
    PanelEmptyView *m_filesEmpty;
    QVBoxLayout *m_rowsLayout;
    QList<FileRow *> m_rows;
    // tests
    QStackedWidget *m_testsStack;
    PanelEmptyView *m_testsEmpty;
    QVBoxLayout *m_cardsLayout;
    QList<OutputCard *> m_cards;
    // audit
    QStackedWidget *m_auditStack;
};

}  // namespace qv
