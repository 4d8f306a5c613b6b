#include "platform/ReadOnlyField.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>

namespace {

// The field as assistive technology sees it: its text, readable and
// selectable, and nothing that could change it. Qt's own interface of a
// line edit offers editing even when the field is read-only, and a screen
// reader's "set text" went through.
class ReadOnlyFieldAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ReadOnlyFieldAccessible(QWidget* field)
        : QAccessibleWidget(field, QAccessible::EditableText)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value) return field()->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.editable = false;
        s.selectableText = true;
        return s;
    }

    void selection(int index, int* start, int* end) const override
    {
        const bool any = index == 0 && field()->hasSelectedText();
        *start = any ? field()->selectionStart() : 0;
        *end = any ? field()->selectionEnd() : 0;
    }
    int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { field()->deselect(); }
    void setSelection(int, int start, int end) override { field()->setSelection(start, end - start); }
    int cursorPosition() const override { return field()->cursorPosition(); }
    void setCursorPosition(int position) override { field()->setCursorPosition(position); }
    QString text(int start, int end) const override { return field()->text().mid(start, end - start); }
    int characterCount() const override { return int(field()->text().size()); }
    QRect characterRect(int offset) const override { return field()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override
    {
        return field()->cursorPositionAt(field()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int) override { field()->setCursorPosition(start); }
    QString attributes(int offset, int* start, int* end) const override
    {
        *start = *end = offset;
        return {};
    }

private:
    ReadOnlyField* field() const { return static_cast<ReadOnlyField*>(widget()); }
};

QAccessibleInterface* readOnlyFieldFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("ReadOnlyField") && object && object->isWidgetType())
        return new ReadOnlyFieldAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

ReadOnlyField::ReadOnlyField(QWidget* parent)
    : QLineEdit(parent)
{
    // Installing the same factory again is a no-op.
    QAccessible::installFactory(readOnlyFieldFactory);
    setReadOnly(true);
    setAcceptDrops(false);
    // QLineEdit's public slots (insert(), paste(), undo(), ...) cannot be
    // refused: should anything call them, the shown text is put back at
    // once.
    connect(this, &QLineEdit::textChanged, this, &ReadOnlyField::keepShown);
}

void ReadOnlyField::showText(const QString& text)
{
    m_shown = text;
    if (QLineEdit::text() != text) setText(text);
}

void ReadOnlyField::keepShown()
{
    if (m_shown && text() != *m_shown) setText(*m_shown);
    // From its first character, as it is painted when it does not fit.
    setCursorPosition(0);
    sayWholeText();
}

// QLineEdit's own geometry: its contents within the frame, less its text
// margins, a 2-pixel margin either side and the line centred.
QRect ReadOnlyField::lineRect() const
{
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(textMargins());
    constexpr int horizontalMargin = 2;
    const int height = fontMetrics().height();
    return QRect(
        r.x() + horizontalMargin, r.y() + (r.height() - height + 1) / 2, r.width() - 2 * horizontalMargin, height);
}

bool ReadOnlyField::fits() const
{
    return fontMetrics().horizontalAdvance(text()) <= lineRect().width();
}

// The tooltip holds the whole text while the field cannot show it all.
void ReadOnlyField::sayWholeText()
{
    const QString tip = fits() ? QString() : text();
    if (toolTip() != tip) setToolTip(tip);
}

void ReadOnlyField::paintEvent(QPaintEvent* event)
{
    if (fits()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    const QRect line = lineRect();
    p.setClipRect(line);
    const QFontMetrics metrics = fontMetrics();
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, line.width());
    // What is selected of the characters shown before the cut.
    const qsizetype before = std::max<qsizetype>(0, shown.size() - 1);
    const qsizetype from = std::min<qsizetype>(selectionStart() < 0 ? 0 : selectionStart(), before);
    const qsizetype to = std::min<qsizetype>(hasSelectedText() ? selectionEnd() : 0, before);
    const QPalette& palette = panel.palette;
    if (hasFocus() && to > from) {
        const int left = line.x() + metrics.horizontalAdvance(shown.left(from));
        const int right = line.x() + metrics.horizontalAdvance(shown.left(to));
        p.fillRect(QRect(left, line.y(), right - left, line.height()), palette.brush(QPalette::Highlight));
    }
    p.setPen(palette.color(QPalette::Text));
    p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    if (hasFocus() && to > from) {
        p.setClipRect(QRect(line.x() + metrics.horizontalAdvance(shown.left(from)), line.y(),
            metrics.horizontalAdvance(shown.mid(from, to - from)), line.height()));
        p.setPen(palette.color(QPalette::HighlightedText));
        p.drawText(line, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    }
}

void ReadOnlyField::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    sayWholeText();
}

void ReadOnlyField::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) sayWholeText();
}

QRect ReadOnlyField::characterRect(int offset) const
{
    const QString shown = text();
    if (offset < 0 || offset >= shown.size()) return {};
    if (!fits()) {
        // As painted: from the first character, and none beyond the cut.
        const QFontMetrics metrics(font());
        const QRect line = lineRect();
        const QString painted = metrics.elidedText(shown, Qt::ElideRight, line.width());
        if (offset >= painted.size() - 1) return {};
        const QRect r(line.x() + metrics.horizontalAdvance(shown.left(offset)), line.y(),
            metrics.horizontalAdvance(shown.at(offset)), line.height());
        return QRect(mapToGlobal(r.topLeft()), r.size());
    }
    // The cursor's place tells how far the text is scrolled.
    const QFontMetrics metrics(font());
    const int x = cursorRect().center().x() - metrics.horizontalAdvance(shown.left(cursorPosition()))
        + metrics.horizontalAdvance(shown.left(offset));
    const QRect r(x, cursorRect().top(), metrics.horizontalAdvance(shown.at(offset)), metrics.height());
    return QRect(mapToGlobal(r.topLeft()), r.size());
}
