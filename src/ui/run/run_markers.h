#pragma once
// The small lines that tell how a run ended or what the client does about a broken one:
// StoppedMarker ("Stopped", with "Run again" when there is a request to send again)
// and RideOutLine (what the ride-out machine is doing, with "Resume" when it offers a
// manual resume). Both keep no state of their own: set() draws them again in place.
// They report a press through a signal; a button whose action is not offered stays
// disabled.

#include "core/ride_out.h"
#include "ui/run/status_parts.h"

#include <QWidget>

#include <optional>

namespace qv {

class QuietSpinner;

class StoppedMarker : public QWidget {
    Q_OBJECT
public:
    StoppedMarker(std::optional<QString> prompt, bool canRunAgain, QWidget *parent = nullptr);
    void set(std::optional<QString> prompt, bool canRunAgain);

    QString labelText() const;
    // The "Run again" button; hidden without a prompt.
    OutlinedButton *runAgainButton() const { return m_button; }
    bool showsButton() const { return !m_button->isHidden(); }
    // The prompt as the button's tooltip shows it (cut to 120 units and "…").
    QString tooltipText() const { return m_tooltip; }

Q_SIGNALS:
    void runAgainRequested();

private:
    ThemedText *m_label;
    OutlinedButton *m_button;
    QString m_tooltip;
};

class RideOutLine : public QWidget {
    Q_OBJECT
public:
    RideOutLine(RideOutView view, bool canResume, QWidget *parent = nullptr);
    void set(RideOutView view, bool canResume);

    const RideOutView &view() const { return m_view; }
    QString text() const;
    bool showsSpinner() const;
    // The icon in front of the text; none while the spinner shows.
    std::optional<Glyph> icon() const;
    // The "Resume" button; shown only for an offer.
    OutlinedButton *resumeButton() const { return m_button; }
    bool showsResume() const { return !m_button->isHidden(); }
    // "Run again", for an end that asks to send the request again, when there is a
    // request to send (prompt); enabled as canRunAgain says.
    void setRunAgain(std::optional<QString> prompt, bool canRunAgain);
    OutlinedButton *runAgainButton() const { return m_again; }
    bool showsRunAgain() const { return !m_again->isHidden(); }

Q_SIGNALS:
    void resumeRequested();
    void runAgainRequested();

private:
    void showRunAgain();

    RideOutView m_view;
    QuietSpinner *m_spinner;
    GlyphView *m_icon;
    ThemedText *m_text;
    OutlinedButton *m_button;
    OutlinedButton *m_again;
    std::optional<QString> m_prompt;
    bool m_canRunAgain = false;
};

}  // namespace qv
