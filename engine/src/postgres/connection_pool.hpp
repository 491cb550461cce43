#pragma once

// A fixed number of libpq connections to one database, each used by one operation at a time.
// A connection found broken is replaced by a new one and the operation runs once more, so a
// server restart between two operations goes unnoticed by the caller.

#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindlax::postgres {

class ConnectionPool {
  public:
    // Checks conn_str, then opens every connection. Throws std::invalid_argument for a
    // malformed conn_str or a size of 0, std::runtime_error when a connection fails.
    ConnectionPool(std::string conn_str, std::size_t size);
    ~ConnectionPool();

    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs work(PGconn*) on a free connection, waiting for one while all are busy. When work
    // fails and its connection is broken, the connection is replaced and work runs again;
    // work must therefore be safe to repeat (it runs in a transaction that was rolled back).
    // A connection that an earlier failure left inside a transaction or in pipeline mode is
    // replaced before work gets it.
    template <class Work>
    auto run(Work&& work) {
        Lease lease(*this);
        if (!is_idle(lease.connection())) replace(lease.slot());
        try {
            return work(lease.connection());
        } catch (...) {
            if (PQstatus(lease.connection()) == CONNECTION_OK) throw;
        }
        replace(lease.slot());
        return work(lease.connection());
    }

    std::size_t size() const { return slots_.size(); }
    std::uint64_t replaced_count() const;

    // The message with the connection string and its password removed.
    std::string redact(std::string message) const;

  private:
    struct Slot {
        PGconn* connection = nullptr;
    };

    class Lease {
      public:
        explicit Lease(ConnectionPool& pool) : pool_(pool), slot_(pool.acquire()) {}
        ~Lease() { pool_.release(slot_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Slot& slot() { return *slot_; }
        PGconn* connection() { return slot_->connection; }

      private:
        ConnectionPool& pool_;
        Slot* slot_;
    };

    static bool is_idle(const PGconn* connection) {
        return PQstatus(connection) == CONNECTION_OK &&
               PQtransactionStatus(connection) == PQTRANS_IDLE &&
               PQpipelineStatus(connection) == PQ_PIPELINE_OFF;
    }
    PGconn* connect() const;
    void replace(Slot& slot);
    Slot* acquire();
    void release(Slot* slot);

    std::string conn_str_;
    std::string password_;
    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex mutex_;
    std::condition_variable slot_freed_;
    std::vector<Slot*> idle_;
    std::uint64_t replaced_ = 0;
};

}  // namespace brindlax::postgres
