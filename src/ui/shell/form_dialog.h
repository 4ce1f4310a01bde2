#pragma once
// A dialog that saves through the appliance: its content over an error line and
// the Cancel / confirm buttons. The confirm button runs the save step, disabled
// while it runs; a save that fails keeps the dialog open with what was typed and
// shows why; a save that succeeds closes it with Accepted. Cancel closes it with
// Rejected at once, also during a save (whose answer is then dropped). Opened with
// open(), never exec(). Drawn as the client's other dialogs: its text fields filled
// without a frame line, its confirm button filled in the theme's primary colour (red
// when destructive), following a theme switch.

#include <QCoroTask>
#include <QDialog>

#include <functional>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace qv {

class ThemedLabel;

class FormDialog : public QDialog {
    Q_OBJECT
public:
    // The save step: none when saved, else the text to show; nothing to do at all
    // (a required field is empty) is a save step that returns the empty text.
    using SaveStep = std::function<QCoro::Task<std::optional<QString>>()>;

    FormDialog(const QString &title, const QString &confirmLabel, QWidget *parent = nullptr);
    QVBoxLayout *content() const { return m_content; }
    void setSaveStep(SaveStep step) { m_save = std::move(step); }
    void setDestructive(bool destructive);
    // The error colour: red by default, amber for the task editor.
    void setErrorTint(bool amber);

    bool saving() const { return m_saving; }
    QString errorText() const;
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }
    void showError(const QString &text);

    // Runs the save step as the confirm button does.
    void save();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<void> saveTask();
    // Applies the theme in force to the confirm button and the text fields.
    void restyle();

    QVBoxLayout *m_content;
    ThemedLabel *m_error;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
    SaveStep m_save;
    bool m_saving = false;
    bool m_destructive = false;
};

// The text form of a failure for dialogs and notices: "ApiException(<status>):
// <message>" for an appliance refusal, else failureDescription.
QString failureTextForm(std::exception_ptr failure);
// What a failure that is not an appliance refusal says to the user: the client's
// own words when the appliance could not be reached (no answer came, the connection
// refused or broken), else the failure's description.
QString failureDescription(std::exception_ptr failure);

}  // namespace qv
