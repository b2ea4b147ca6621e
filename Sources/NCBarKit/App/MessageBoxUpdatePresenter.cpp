#include "NCBarKit/App/MessageBoxUpdatePresenter.h"

#include <QMessageBox>

namespace wexlo {

void MessageBoxUpdatePresenter::show(Kind kind, const std::string& message) {
    auto* box = new QMessageBox(kind == Kind::error ? QMessageBox::Warning : QMessageBox::Information,
                                QStringLiteral("Wexlo"), QString::fromStdString(message));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace wexlo
