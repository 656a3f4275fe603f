// How many threads walk one full scan at most, and so how many submit its
// batches, how many batches it fills at once and how many activity slots it
// has. The one place this number is written; BackupDir::Timing::scanThreads
// chooses from 1 to it.
#pragma once

constexpr int kThreadsPerScan = 2;
