// As window "main": opens a window labelled as the confirmation window whose page answers 取消
// again and again, as a confirmation page from an earlier request might answer late, then
// reports through a real command whose log line the test reads. As that window: the answering.
(async () => {
  const shell = window.__QZ_SHELL__;
  if (new URLSearchParams(window.location.search).has('answer')) {
    setInterval(() => {
      shell.invoke('deeplink_decision', { allow: false }).catch(() => {});
    }, 20);
    return;
  }
  const results = {};
  try {
    results.opened = await shell.invoke('probe_open_window', {
      label: 'deeplink-confirm', page: 'late_answer.html?answer=1',
    });
  } catch (error) {
    results.exception = String(error && error.stack || error);
  }
  await shell.invoke('report_contract_issue', {
    kind: 'probe', name: 'result', problems: [JSON.stringify(results)],
  });
})();
