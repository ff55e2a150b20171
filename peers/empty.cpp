// Keeps the peers library non-empty while it has no other sources.
