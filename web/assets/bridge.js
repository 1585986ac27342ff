// window.qz: one method per back-end command and one subscription per event, each a thin
// wrapper over the shell's script interface. Answers and payloads pass through the contract
// checker on the way, which never delays or changes them.
(function () {
  'use strict';

  const shell = window.__QZ_SHELL__;
  if (!shell || typeof shell.invoke !== 'function' || typeof shell.listen !== 'function') {
    // Opened in a plain browser: say so instead of a page whose every button fails.
    const box = document.createElement('div');
    box.style.padding = '32px';
    box.style.fontFamily = 'system-ui, -apple-system, "Segoe UI", sans-serif';
    const heading = document.createElement('h1');
    heading.textContent = '需要在客户端中打开';
    const text = document.createElement('p');
    text.textContent = '这个页面是下载器界面，直接浏览器打开无法工作。';
    box.append(heading, text);
    document.body.replaceChildren(box);
    throw new Error('the client shell runtime is not available (window.__QZ_SHELL__ is missing)');
  }

  const rawInvoke = (cmd, args) => shell.invoke(cmd, args);
  const contract = window.Contract || null;

  if (contract) {
    contract.load();
    contract.setViolationHandler((violation) => {
      const { kind, name, problems } = violation;
      const detail = problems.length > 0 ? problems[0] : '未知字段问题';
      console.error('[contract] ' + kind + '「' + name + '」不匹配，界面可能显示异常：' + detail);
      Promise.resolve()
        .then(() => rawInvoke('report_contract_issue', { kind, name, problems }))
        .catch(() => {});
      window.dispatchEvent(new CustomEvent('contract:violation', { detail: { kind, name, problems } }));
    });
  }

  function invoke(cmd, args) {
    const call = args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args);
    if (contract) {
      call.then((answer) => {
        contract.checkCommand(cmd, answer);
      }, () => {});
    }
    return call;
  }

  function subscribe(name, callback) {
    let unlisten = null;
    let cancelled = false;
    Promise.resolve()
      .then(() => shell.listen(name, (event) => {
        const payload = event ? event.payload : undefined;
        if (contract) contract.checkEvent(name, payload);
        callback(payload);
      }))
      .then((stop) => {
        if (cancelled) {
          if (typeof stop === 'function') stop();
        } else {
          unlisten = stop;
        }
      }, (error) => {
        console.error('订阅 ' + name + ' 失败', error);
      });
    return () => {
      cancelled = true;
      if (typeof unlisten === 'function') unlisten();
    };
  }

  const text = (value) => (value === undefined || value === null ? '' : String(value));
  const count = (value) => {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  };

  window.qz = Object.freeze({
    state: () => invoke('app_state'),
    updateSettings: (patch) => invoke('update_settings', { patch }),
    chooseSaveDir: () => invoke('choose_save_dir'),
    registerProtocol: () => invoke('register_protocol'),
    unregisterProtocol: () => invoke('unregister_protocol'),
    protocolStatus: () => invoke('protocol_status'),
    refreshTasks: () => invoke('refresh_tasks'),
    parseShare: (shareUrl, password) => invoke('parse_share', { shareUrl, password }),
    expandShare: (shareUrl, password, dir) => invoke('expand_share', { shareUrl, password, dir }),
    createTask: (shareUrl, password, fids, allowStack) =>
      invoke('create_task', { shareUrl, password, fids, allowStack: !!allowStack }),
    credits: () => invoke('credits'),
    adStart: () => invoke('ad_start'),
    adPing: (session, nonce) => invoke('ad_ping', { session, nonce }),
    adFinish: (session, nonce) => invoke('ad_finish', { session, nonce }),
    downloadTask: (taskId) => invoke('download_task', { taskId }),
    downloadFile: (taskId, fileId) => invoke('download_single', { taskId, fileId }),
    downloadDir: (taskId, dir) => invoke('download_dir', { taskId, dir }),
    logout: () => invoke('logout'),
    openWeb: () => invoke('open_web'),
    cancel: (taskId) => invoke('cancel_download', { taskId }),
    openPath: (path) => invoke('open_path', { path }),
    showItem: (path) => invoke('show_item', { path }),
    downloadsSummary: () => invoke('downloads_summary'),
    listDownloads: () => invoke('list_downloads'),
    deleteDownloads: (ids) => invoke('delete_downloads', { ids }),
    clearDownloads: () => invoke('clear_downloads'),
    openDownloads: () => invoke('open_downloads'),
    openUrl: (url) => invoke('open_url', { url }),
    bindCode: (code) => invoke('bind_code', { code }),
    exchangeLaunchToken: (token) => invoke('exchange_launch_token', { token }),
    checkUpdate: () => invoke('check_update'),
    installUpdate: () => invoke('install_update'),
    checkAndroidUpdate: () => invoke('check_android_update'),
    installAndroidUpdate: (manifest) => {
      const m = manifest || {};
      return invoke('install_android_update',
                    { version: text(m.version), url: text(m.url), bytes: count(m.bytes), sha256: text(m.sha256) });
    },
    takeUpdateFailure: () => invoke('take_update_failure'),

    onTask: (cb) => subscribe('task:update', cb),
    onRemoteTasks: (cb) => subscribe('tasks:remote', cb),
    onAuthChanged: (cb) => subscribe('auth:changed', cb),
    onNotice: (cb) => subscribe('notice', cb),
    onDeepLink: (cb) => subscribe('deeplink', cb),
    onUpdateProgress: (cb) => subscribe('update:progress', cb),
  });
})();
