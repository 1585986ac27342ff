// Drives the bridge from inside the real window and reports what it saw through a real command,
// whose log line the test reads.
(async () => {
  const shell = window.__QZ_SHELL__;
  const settle = (promise) =>
    promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const report = (results) =>
    shell.invoke('report_contract_issue', {
      kind: 'probe', name: 'result', problems: [JSON.stringify(results)],
    });
  const results = {};
  try {
    results.inlineRan = window.__inlineRan === true;
    results.noncedColor = getComputedStyle(document.getElementById('nonced')).color;
    results.attributeColor = getComputedStyle(document.getElementById('attributed')).color;
    results.windowOpen = window.open('https://example.invalid/') === null;

    const contract = await fetch('contract.json', { cache: 'no-store' }).then((r) => r.json());
    results.contractHasNotice = Boolean(contract.events && contract.events.notice);

    const notices = [];
    const others = [];
    const stop = await shell.listen('notice', (event) => notices.push(event.payload.text));
    await shell.listen('update:progress', (event) => others.push(event.payload));
    results.sync = await settle(shell.invoke('report_contract_issue',
                                             { kind: '事件', name: 'probe', problems: ['a', 'b'] }));
    results.syncRejected = await settle(shell.invoke('open_url', { url: 'ftp://example.invalid' }));
    results.async = await settle(shell.invoke('open_web'));
    results.unknown = await settle(shell.invoke('no_such_command', {}));
    results.badArgument = await settle(shell.invoke('open_url', { url: 5 }));
    results.emitted = await settle(shell.invoke('probe_emit', {}));
    const deadline = Date.now() + 5000;
    while (notices.length < 20 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    results.notices = notices;
    results.others = others.slice();
    stop();
    await settle(shell.invoke('probe_emit', {}));
    await new Promise((resolve) => setTimeout(resolve, 200));
    results.noticesAfterStop = notices.length;
    results.offMain = await settle(shell.invoke('probe_windows_off_main', {}));

    // Were this navigation allowed, the page would be gone and never report.
    const before = location.href;
    location.href = 'https://example.invalid/';
    await new Promise((resolve) => setTimeout(resolve, 300));
    results.stayed = location.href === before;
  } catch (error) {
    results.exception = String(error && error.stack || error);
  }
  await report(results);
})();
