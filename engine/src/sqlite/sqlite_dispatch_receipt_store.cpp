/*
 * Keeps one row per dispatch id in a SQLite database, holding the canonical text of its dispatch
 * receipt and, once settled, of its outcome receipt. Each write reads the row with find inside a
 * transaction that takes the write lock up front, lets dispatch_rules judge the new receipt
 * against what is stored, and inserts or updates only when the result is Stored. Reads run find
 * alone and hand the parsed receipts to dispatch_rules. Every read parses the stored texts again
 * and checks them against the dispatch id.
 */
#include "brindlax/sqlite/sqlite_dispatch_receipt_store.hpp"

#include <stdexcept>
#include <utility>

#include "sqlite_database.hpp"

namespace brindlax {
namespace {

using sqlite::Session;
using sqlite::SqlRow;

// outcome_id and outcome stay NULL from the insert until a settle fills them; the primary key
// allows one row per dispatch id.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS brindlax_dispatch_receipts (
    dispatch_id TEXT PRIMARY KEY,
    receipt_id TEXT NOT NULL,
    receipt TEXT NOT NULL,
    outcome_id TEXT,
    outcome TEXT
);
)sql";

constexpr std::string_view kFind = R"sql(
    SELECT receipt, outcome FROM brindlax_dispatch_receipts WHERE dispatch_id = $1)sql";
constexpr std::string_view kPersist = R"sql(
    INSERT INTO brindlax_dispatch_receipts (dispatch_id, receipt_id, receipt)
    VALUES ($1, $2, $3))sql";
// Matches at most one row, as dispatch_id is the primary key.
constexpr std::string_view kSettle = R"sql(
    UPDATE brindlax_dispatch_receipts SET outcome_id = $2, outcome = $3
    WHERE dispatch_id = $1)sql";

// What the journal holds for one dispatch id, read back through the canonical texts.
struct Dispatch {
    std::optional<ProviderDispatchReceipt> receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
};

[[noreturn]] void damaged(std::string_view dispatch_id, const std::string& problem) {
    throw std::runtime_error("SQLite dispatch receipt store: the journal of dispatch '" +
                             std::string(dispatch_id) + "' is damaged: " + problem);
}

// Returns an empty Dispatch when no row exists. A NULL receipt, text that fails to parse or a
// receipt naming another dispatch id throws std::runtime_error through damaged.
Dispatch find(Session& session, std::string_view dispatch_id) {
    const auto rows = session.run(kFind, {dispatch_id});
    if (rows.empty()) return {};
    const SqlRow& row = rows[0];
    if (!row[0]) damaged(dispatch_id, "its receipt is missing");
    try {
        Dispatch dispatch{ProviderDispatchReceipt::parse(*row[0]), std::nullopt};
        if (row[1]) dispatch.outcome = ProviderDispatchOutcomeReceipt::parse(*row[1]);
        if (dispatch.receipt->dispatch_id() != dispatch_id ||
            (dispatch.outcome && dispatch.outcome->dispatch_id() != dispatch_id)) {
            // This std::runtime_error is not caught by the std::invalid_argument handler below, so
            // it leaves find as is.
            damaged(dispatch_id, "it holds another dispatch's receipts");
        }
        return dispatch;
    } catch (const std::invalid_argument& error) {
        // damaged never returns, so this path needs no return value.
        damaged(dispatch_id, error.what());
    }
}

}  // namespace

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : database_(std::make_unique<sqlite::Database>(std::move(database_path),
                                                   "SQLite dispatch receipt", kSchema)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(
    const ProviderDispatchReceipt& receipt) {
    // Because the check and the insert share one BEGIN IMMEDIATE transaction, no other connection
    // can store this dispatch id between them.
    return database_->write([&](Session& session) {
        const auto result =
            dispatch_rules::persist(find(session, receipt.dispatch_id()).receipt, receipt);
        if (result == ProviderDispatchReceiptPutResult::Stored) {
            const std::string text = receipt.serialize_canonical();
            session.run(kPersist, {receipt.dispatch_id(), receipt.id(), text});
        }
        return result;
    });
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    const Dispatch dispatch =
        database_->read([&](Session& session) { return find(session, dispatch_id); });
    return dispatch_rules::state(dispatch.receipt, dispatch.outcome);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    // The receipt, the earlier outcome and the new one are judged together under the write lock,
    // so two settles cannot both pass the check.
    return database_->write([&](Session& session) {
        const Dispatch dispatch = find(session, dispatch_id);
        const auto result =
            dispatch_rules::settle(dispatch_id, dispatch.receipt, dispatch.outcome, outcome);
        if (result == ProviderDispatchOutcomePutResult::Stored) {
            const std::string text = outcome.serialize_canonical();
            session.run(kSettle, {dispatch_id, outcome.id(), text});
        }
        return result;
    });
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    const Dispatch dispatch =
        database_->read([&](Session& session) { return find(session, dispatch_id); });
    return dispatch_rules::outcome(dispatch.outcome, dispatch_receipt_id);
}

}  // namespace brindlax
