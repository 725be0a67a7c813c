-- Establishes the migration bookkeeping; changes nothing.
SELECT 1;
