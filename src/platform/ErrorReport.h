#pragma once
// The application's error report: the one place where a failure that leaves
// an event handler reaches the operator.

#include <QString>

#include <exception>
#include <functional>

namespace ErrorReport {

// The box's texts, from the failure's message.
QString text(const QString& message);
QString title();

// Shows one failure. A box runs a nested event loop, so failures keep
// arriving while it is open; those are dropped until it is confirmed, so
// that a misbehaving device can never stack boxes without bound.
void show(const QString& message);

// Replaces the modal box, e.g. by a recorder in tests. An empty function
// restores the box.
using Presenter = std::function<void(const QString& title, const QString& text)>;
void setPresenter(Presenter presenter);

} // namespace ErrorReport

// Runs one event handler. Qt does not let exceptions cross its event
// dispatch, so every failure ends here and goes to the error report.
template <typename Handler> void guarded(Handler&& handler) noexcept
{
    try {
        handler();
    } catch (const std::exception& e) {
        ErrorReport::show(QString::fromLatin1(e.what()));
    } catch (...) {
        ErrorReport::show(QStringLiteral("Unknown failure"));
    }
}
