#include "platform/PasswordField.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyle>

#include <algorithm>

namespace {

std::u32string codePoints(const QString& text)
{
    const QList<uint> units = text.toUcs4();
    return std::u32string(units.begin(), units.end());
}

// Whether the line edit would take the key's text as typed text: the same
// test Qt's line control makes once no editing shortcut matched.
bool isTypedText(const QKeyEvent* event)
{
    const QString text = event->text();
    if (text.isEmpty()) return false;
    const QChar first = text.front();
    if (first.category() == QChar::Other_Format) return true;
    // Ctrl and Ctrl+Shift are shortcuts; AltGr (Ctrl+Alt) types characters.
    if (event->modifiers() == Qt::ControlModifier
        || event->modifiers() == (Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    return first.isPrint() || first.category() == QChar::Other_PrivateUse
        || (first.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate());
}

} // namespace

PasswordField::PasswordField(QWidget* parent)
    : QLineEdit(parent)
    , m_mask(QChar(style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, this)))
{
    if (m_mask.isNull() || !m_mask.isPrint()) m_mask = QLatin1Char('*');
    setEchoMode(QLineEdit::Password);
    connect(this, &QLineEdit::textChanged, this, &PasswordField::followEdit);
}

QString PasswordField::password() const
{
    return QString::fromUcs4(m_password.data(), qsizetype(m_password.size()));
}

void PasswordField::setPassword(const QString& password)
{
    m_password = codePoints(password);
    m_entering = true;
    QLineEdit::setText(masked(qsizetype(m_password.size())));
    m_entering = false;
    m_password.resize(std::size_t(QLineEdit::text().size())); // the line edit's maximum length
}

void PasswordField::enter(const QString& text)
{
    if (isReadOnly()) return;
    const std::u32string added = codePoints(text);
    const qsizetype start = hasSelectedText() ? selectionStart() : cursorPosition();
    const qsizetype removed = hasSelectedText() ? selectionLength() : 0;
    const qsizetype before = QLineEdit::text().size();
    m_entering = true;
    insert(masked(qsizetype(added.size())));
    m_entering = false;
    // The line edit takes no more than its maximum length.
    const qsizetype kept = std::clamp<qsizetype>(QLineEdit::text().size() - (before - removed), 0, qsizetype(added.size()));
    m_password.replace(std::size_t(start), std::size_t(removed), added, 0, std::size_t(kept));
}

void PasswordField::pasteFrom(QClipboard::Mode mode)
{
    const QString text = QGuiApplication::clipboard()->text(mode);
    if (!text.isEmpty() || hasSelectedText()) enter(text);
}

void PasswordField::followEdit()
{
    if (m_entering) return;
    const QString shown = QLineEdit::text();
    const qsizetype gone = qsizetype(m_password.size()) - shown.size();
    // Every deletion of the line edit removes one run of characters and
    // leaves the cursor where the run began.
    const qsizetype at = cursorPosition();
    if (gone > 0 && shown.count(m_mask) == shown.size() && at + gone <= qsizetype(m_password.size())) {
        m_password.erase(std::size_t(at), std::size_t(gone));
        return;
    }
    m_password.clear();
    if (!shown.isEmpty()) {
        m_entering = true;
        QLineEdit::clear();
        m_entering = false;
    }
}

void PasswordField::keyPressEvent(QKeyEvent* event)
{
    if (!isReadOnly() && event->matches(QKeySequence::Paste)) {
        // Ctrl+Shift+Insert pastes the X11 selection, as in any line edit.
        const bool selection = event->key() == Qt::Key_Insert
            && event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier)
            && QGuiApplication::clipboard()->supportsSelection();
        pasteFrom(selection ? QClipboard::Selection : QClipboard::Clipboard);
        event->accept();
        return;
    }
    if (!isReadOnly() && isTypedText(event)) {
        enter(event->text());
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void PasswordField::inputMethodEvent(QInputMethodEvent* event)
{
    if (isReadOnly()) {
        event->ignore();
        return;
    }
    // The composed text goes in through enter(); the line edit sees only the
    // mask of the text still being composed.
    if (event->replacementLength() > 0)
        setSelection(std::max(0, cursorPosition() + event->replacementStart()), event->replacementLength());
    if (!event->commitString().isEmpty() || event->replacementLength() > 0) enter(event->commitString());
    QList<QInputMethodEvent::Attribute> attributes;
    for (const QInputMethodEvent::Attribute& a : event->attributes())
        if (a.type != QInputMethodEvent::Selection) attributes.append(a);
    QInputMethodEvent composing(masked(event->preeditString().size()), attributes);
    QLineEdit::inputMethodEvent(&composing);
    event->accept();
}

void PasswordField::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The standard menu's Paste is known by its caption, which comes from the
    // same translation as this one.
    const QString pasteCaption = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
        if (action->text().startsWith(pasteCaption)) {
            disconnect(action, &QAction::triggered, this, nullptr);
            connect(action, &QAction::triggered, this, [this] { pasteFrom(QClipboard::Clipboard); });
        } else if (action->menu()) {
            // The submenu of Unicode control characters (offered where the
            // desktop asks for right-to-left extensions) inserts past this class.
            menu->removeAction(action);
        }
    }
    menu->popup(event->globalPos());
    event->accept();
}

void PasswordField::mouseReleaseEvent(QMouseEvent* event)
{
    // A middle click pastes the X11 selection.
    if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
        if (!isReadOnly()) {
            deselect();
            pasteFrom(QClipboard::Selection);
        }
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void PasswordField::dropEvent(QDropEvent* event)
{
    if (isReadOnly() || !event->mimeData()->hasText()) {
        event->ignore();
        return;
    }
    deselect();
    setCursorPosition(cursorPositionAt(event->position().toPoint()));
    enter(event->mimeData()->text());
    event->acceptProposedAction();
    setFocus(Qt::MouseFocusReason);
}
