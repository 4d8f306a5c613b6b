#pragma once

#include <QLineEdit>

#include <optional>

// A text field for what only the device may say (a counter): it takes the
// focus, its text can be selected and copied, and a screen reader reads it,
// marked read-only and not editable, with no editable-text interface at
// all. Keys, the clipboard, drag and drop, undo and an assistive
// technology's edits leave it as it is; only showText() changes it.
class ReadOnlyField : public QLineEdit {
    Q_OBJECT
public:
    explicit ReadOnlyField(QWidget* parent = nullptr);

    // Also takes a text set before (the form's stored one) as shown.
    void showText(const QString& text);

    // Where a character is drawn, on the screen: for assistive technology.
    QRect characterRect(int offset) const;

private:
    void keepShown();

    std::optional<QString> m_shown; // nothing is guarded before the first showText()
};
