#pragma once
// The voice controls of the composer. MicControl: a two-part button whose record
// part starts and accepts a dictation and whose chooser part opens the microphone
// menu (a live level preview, the microphone and the dictation language), drawn in
// an overlay of the window, never in a nested event loop. DictationMeter: the
// dictation's last 28 levels as bars, with its discard and accept buttons.
//
// Both only draw and forward: the state lives in Dictation and VoicePrefs, and the
// menu's level preview is a recording of its own that is never kept.

#include "voice/dictation.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class QuietSpinner;
class MicMenu;

// The painted icons of the voice controls.
enum class VoiceIcon { mic, chevronDown, chevronUp, close, check };

// One part of the microphone control, or a square button of the meter.
class VoiceButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look { segment, square, squareFilled };
    VoiceButton(Look look, VoiceIcon icon, int width, int height, QWidget *parent = nullptr);
    void setIcon(VoiceIcon icon);
    VoiceIcon icon() const { return m_icon; }
    // The label is the tooltip and the accessible name.
    void setLabel(const QString &label);
    // The label read from the text table, again on every change of language.
    void setLabelKey(const QString &key);
    // The icon's colour, read at paint time (none: the muted colour).
    void setIconColour(std::function<QColor()> colour);
    // Without an action the part is drawn at 45 % opacity and does nothing.
    void setAction(std::function<void()> action);
    bool hasAction() const { return bool(m_action); }
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_labelKey;
    Look m_look;
    VoiceIcon m_icon;
    QSize m_size;
    std::function<QColor()> m_colour;
    std::function<void()> m_action;
};

class MicControl : public QWidget {
    Q_OBJECT
public:
    // appLanguage gives the app's current language code.
    MicControl(Dictation *dictation, VoicePrefs *prefs, SystemMic *mic, std::function<QString()> appLanguage,
               QWidget *parent = nullptr);
    ~MicControl() override;

    // The microphone menu.
    void openMenu();
    void closeMenu();
    bool menuShown() const;
    // What the menu shows (for tests and the menu itself).
    double menuLevel() const;
    std::optional<QString> menuError() const { return m_error; }
    const QList<MicChoice> &mics() const { return m_mics; }
    bool previewRunning() const { return bool(m_preview); }
    // The menu panel while the menu exists.
    QWidget *menuPanel() const;

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // A control taken off the screen closes its menu (and ends the preview).
    void hideEvent(QHideEvent *event) override;

private:
    void redraw();
    void drawRecordPart(bool listening, bool transcribing);
    void pickMic(const QString &id);
    void pickLanguage(const QString &code);
    QCoro::Task<void> loadMics(int generation);
    QCoro::Task<void> listen(int generation);

    Dictation *m_dictation;
    VoicePrefs *m_prefs;
    SystemMic *m_mic;
    std::function<QString()> m_appLanguage;

    VoiceButton *m_record;
    VoiceButton *m_chooser;
    QuietSpinner *m_spinner;
    QPointer<MicMenu> m_menu;

    bool m_langOpen = false;
    QList<MicChoice> m_mics;
    double m_previewLevel = 0;
    std::optional<QString> m_error;
    std::shared_ptr<MicSession> m_preview;
    int m_menuGen = 0;
    int m_listenGen = 0;
    int m_recordState = -1;  // idle 0, listening 1, transcribing 2, as last drawn
};

// The dictation's levels as 28 bars, always left to right.
class LevelBars : public QWidget {
    Q_OBJECT
public:
    explicit LevelBars(QWidget *parent = nullptr);
    void setLevels(const QList<double> &levels);
    // The 28 bar heights in pixels, oldest first (zeros in front when fewer levels).
    QList<double> barHeights() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<double> m_levels;
};

class DictationMeter : public QWidget {
    Q_OBJECT
public:
    explicit DictationMeter(Dictation *dictation, QWidget *parent = nullptr);
    LevelBars *bars() const { return m_bars; }

private:
    Dictation *m_dictation;
    LevelBars *m_bars;
};

}  // namespace qv
