#pragma once

// A dispatch receipt store in one SQLite database file (docs/context.md describes its table). The
// journal survives the process: a process started after a crash finds every receipt persisted
// before it, and a dispatch without an outcome as AdmittedPending. Each write is one
// transaction, so the rules of dispatch_receipt_store.hpp hold across threads and processes.

#include <memory>
#include <string>

#include "brindlax/context/dispatch_receipt_store.hpp"

namespace brindlax::sqlite {
class Database;
}

namespace brindlax {

class SQLiteProviderDispatchReceiptStore final : public DurableProviderDispatchReceiptStore {
  public:
    // Opens the database (a file path, created if missing; ":memory:" for a private in-memory
    // one) and creates the table it lacks. Throws std::runtime_error when either fails.
    explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
    ~SQLiteProviderDispatchReceiptStore() override;

    using DurableProviderDispatchReceiptStore::persist;
    using DurableProviderDispatchReceiptStore::state;

    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
    ProviderDispatchState state(std::string_view dispatch_id) override;
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override;
    std::optional<ProviderDispatchOutcomeReceipt> outcome(
        std::string_view dispatch_id, std::string_view dispatch_receipt_id) override;

  private:
    std::unique_ptr<sqlite::Database> database_;
};

}  // namespace brindlax
