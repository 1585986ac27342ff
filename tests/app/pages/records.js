// Asks for every answer built from a record and reports the reply texts exactly as the page
// received them from the shell, before any parsing, through a real command whose log line the
// test reads.
(async () => {
  const shell = window.__QZ_SHELL__;
  const channel = window.webkit.messageHandlers.qz;
  const raw = (cmd, args) => channel.postMessage(JSON.stringify({ cmd, args: args || {} }));
  const results = {};
  try {
    results.app_state = await raw('app_state');
    results.update_settings = await raw('update_settings', { patch: {} });
    results.protocol_status = await raw('protocol_status');
    results.downloads_summary = await raw('downloads_summary');
    results.list_downloads = await raw('list_downloads');
    results.delete_downloads = await raw('delete_downloads', { ids: [] });
    // What page code holds once the bridge has parsed the reply.
    results.appStateKeys = Object.keys(await shell.invoke('app_state'));
  } catch (error) {
    results.exception = String(error && error.stack || error);
  }
  await shell.invoke('report_contract_issue', {
    kind: 'probe', name: 'result', problems: [JSON.stringify(results)],
  });
})();
