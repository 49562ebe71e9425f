'use strict';
// Loaded with `node --require` into a process under test, this makes its monotonic clock
// (performance.now, by which a waiter judges a lock's lease) run KESU_TEST_CLOCK_FACTOR times as
// fast, 1000 unless set: a lease of 30 s then passes in 30 ms. For a process that waits only for
// holders the test holds stopped, so that what it does next is what a waiter does 30 s on,
// whatever the machine's load.
const factor = Number(process.env.KESU_TEST_CLOCK_FACTOR ?? 1000);
const real = performance.now.bind(performance);
const origin = real();
performance.now = () => origin + (real() - origin) * factor;
