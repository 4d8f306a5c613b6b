#pragma once

#include <QClipboard>
#include <QLineEdit>

#include <string>

// A password field whose line edit never holds the password.
//
// Qt's line edit reports every edit to assistive technology with the text
// it inserts or removes, masked field or not, and a screen reader repeats
// what it is told. So the line edit here holds one mask character per
// character of the password, and the password itself is kept beside it:
// typed, pasted, dropped and composed text goes into the password and only
// its mask into the line edit, so what Qt reports (text-change events, the
// accessible value, the input method's view of the text) is the mask.
// Deleting, selecting and moving the cursor are the line edit's own; each
// deletion is mirrored on the password.
//
// Read the password with password(), set it with setPassword(). QLineEdit's
// text() is the mask. Calling QLineEdit's own setText() or insert() would put
// real text into the line edit; an edit that did not come through this class
// empties the field rather than leave a password that differs from what the
// field shows.
class PasswordField : public QLineEdit {
    Q_OBJECT
public:
    explicit PasswordField(QWidget* parent = nullptr);

    QString password() const;
    void setPassword(const QString& password);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Puts text in place of the selection, or at the cursor.
    void enter(const QString& text);
    void pasteFrom(QClipboard::Mode mode);
    // Mirrors on the password an edit the line edit made on its own.
    void followEdit();
    QString masked(qsizetype count) const { return QString(count, m_mask); }

    // One element per character (code point), so that the password and its
    // mask have the same positions.
    std::u32string m_password;
    QChar m_mask;
    bool m_entering = false;
};
