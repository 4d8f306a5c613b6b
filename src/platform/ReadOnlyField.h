#pragma once

#include <QLineEdit>

#include <optional>

// A text field for what only the device may say (a counter): it takes the
// focus, its text can be selected and copied, and a screen reader reads it,
// marked read-only and not editable, with no editable-text interface at
// all. Keys, the clipboard, drag and drop, undo and an assistive
// technology's edits leave it as it is; only showText() changes it.
//
// A text wider than the field is painted from its first character and cut
// with "…", never scrolled to its end: a line edit shows the end of what
// does not fit, and the device's 12345678901 would read as 2345678901. The
// whole text stays in text(), the tooltip and what a screen reader reads.
class ReadOnlyField : public QLineEdit {
    Q_OBJECT
public:
    explicit ReadOnlyField(QWidget* parent = nullptr);

    // Also takes a text set before (the form's stored one) as shown.
    void showText(const QString& text);

    // Where a character is drawn, on the screen: for assistive technology.
    QRect characterRect(int offset) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void keepShown();
    // Where the text is drawn: the line edit's own line within its frame.
    QRect lineRect() const;
    bool fits() const;
    void sayWholeText();

    std::optional<QString> m_shown; // nothing is guarded before the first showText()
};
