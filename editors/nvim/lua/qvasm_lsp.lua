-- The qvasm-lsp language server in Neovim's own client (Neovim 0.7 on):
-- the assembler's messages as you type, hover, go to definition,
-- references, rename, symbols, completion and formatting on .qvs buffers,
-- and the listing's location and bytes at the end of each line that
-- assembled something (inlay hints, shown as virtual text).
--
--   vim.opt.runtimepath:append('/path/to/qvasm/editors/nvim')
--   require('qvasm_lsp').setup()
--   require('qvasm_lsp').setup({
--     cmd = { '/path/to/qvasm-lsp' },            -- default: qvasm-lsp on the PATH
--     settings = { expand = true, bufferSize = 100, inlayHints = false },
--     root_markers = { '.git', 'Makefile' },     -- where a workspace starts
--     on_attach = function(client, bufnr) ... end,  -- your key mappings
--   })
--   require('qvasm_lsp').configure({ inlayHints = false })  -- later, for every server
--
-- One server runs per workspace root: the nearest directory above the file
-- that holds one of root_markers, else the file's own directory.
local M = {}

local defaults = {
  cmd = { 'qvasm-lsp' },
  settings = { expand = false, bufferSize = 72, inlayHints = true },
  root_markers = { '.git', 'Makefile', 'CMakeLists.txt' },
}
local opts = vim.deepcopy(defaults)
local clients = {}  -- root directory -> client id
local hints_ns = vim.api.nvim_create_namespace('qvasm_lsp_inlay_hints')

local function root_dir(file)
  local dir = vim.fn.fnamemodify(file, ':p:h')
  local here = dir
  while true do
    for _, marker in ipairs(opts.root_markers) do
      if vim.loop.fs_stat(here .. '/' .. marker) then
        return here
      end
    end
    local up = vim.fn.fnamemodify(here, ':h')
    if up == here then
      return dir
    end
    here = up
  end
end

local function hint_label(hint)
  if type(hint.label) == 'string' then
    return hint.label
  end
  local parts = {}
  for _, part in ipairs(hint.label or {}) do
    table.insert(parts, part.value)
  end
  return table.concat(parts)
end

-- Neovim 0.7 shows no inlay hints of its own: ask for them and put each
-- at the end of its line.
local function refresh_hints(client, bufnr)
  if not vim.api.nvim_buf_is_loaded(bufnr) then
    return
  end
  if not opts.settings.inlayHints then
    vim.api.nvim_buf_clear_namespace(bufnr, hints_ns, 0, -1)
    return
  end
  local last = vim.api.nvim_buf_line_count(bufnr)
  local params = {
    textDocument = vim.lsp.util.make_text_document_params(bufnr),
    range = { start = { line = 0, character = 0 }, ['end'] = { line = last, character = 0 } },
  }
  local tick = vim.api.nvim_buf_get_changedtick(bufnr)
  client.request('textDocument/inlayHint', params, function(err, result)
    -- A reply for an older text, or for a buffer gone, is dropped.
    if err or not vim.api.nvim_buf_is_loaded(bufnr) or vim.api.nvim_buf_get_changedtick(bufnr) ~= tick then
      return
    end
    vim.api.nvim_buf_clear_namespace(bufnr, hints_ns, 0, -1)
    for _, hint in ipairs(result or {}) do
      local line = hint.position.line
      if line < vim.api.nvim_buf_line_count(bufnr) then
        vim.api.nvim_buf_set_extmark(bufnr, hints_ns, line, 0, {
          virt_text = { { hint_label(hint), 'Comment' } },
          virt_text_pos = 'eol',
        })
      end
    end
  end, bufnr)
end

local function hints_on_changes(client, bufnr)
  local pending = false
  local function later()
    if pending then
      return
    end
    pending = true
    vim.defer_fn(function()
      pending = false
      refresh_hints(client, bufnr)
    end, 150)
  end
  vim.api.nvim_create_autocmd({ 'TextChanged', 'TextChangedI', 'BufEnter' }, {
    buffer = bufnr,
    group = vim.api.nvim_create_augroup('qvasm_lsp_hints_' .. bufnr, { clear = true }),
    callback = later,
  })
  later()
end

local function start(root)
  return vim.lsp.start_client({
    name = 'qvasm-lsp',
    cmd = opts.cmd,
    root_dir = root,
    workspace_folders = { { uri = vim.uri_from_fname(root), name = root } },
    init_options = opts.settings,
    settings = opts.settings,
    on_attach = function(client, bufnr)
      hints_on_changes(client, bufnr)
      if opts.on_attach then
        opts.on_attach(client, bufnr)
      end
    end,
  })
end

-- Attaches the buffer to the server of its root, starting the server first
-- when none runs there.
function M.attach(bufnr)
  bufnr = (bufnr == nil or bufnr == 0) and vim.api.nvim_get_current_buf() or bufnr
  local name = vim.api.nvim_buf_get_name(bufnr)
  local root = root_dir(name ~= '' and name or (vim.fn.getcwd() .. '/x'))
  local id = clients[root]
  local client = id and vim.lsp.get_client_by_id(id)
  if not client or client.is_stopped() then
    id = start(root)
    if not id then
      vim.notify('qvasm-lsp did not start: ' .. table.concat(opts.cmd, ' '), vim.log.levels.ERROR)
      return nil
    end
    clients[root] = id
  end
  vim.lsp.buf_attach_client(bufnr, id)
  return id
end

-- New settings for every running server (and those started later).
function M.configure(settings)
  opts.settings = vim.tbl_extend('force', opts.settings, settings or {})
  for _, id in pairs(clients) do
    local client = vim.lsp.get_client_by_id(id)
    if client and not client.is_stopped() then
      client.config.settings = opts.settings
      client.notify('workspace/didChangeConfiguration', { settings = opts.settings })
      for _, bufnr in ipairs(vim.lsp.get_buffers_by_client_id(id)) do
        refresh_hints(client, bufnr)
      end
    end
  end
end

function M.setup(user)
  user = user or {}
  opts = vim.tbl_extend('force', vim.deepcopy(defaults), user)
  opts.settings = vim.tbl_extend('force', defaults.settings, user.settings or {})
  local group = vim.api.nvim_create_augroup('qvasm_lsp', { clear = true })
  vim.api.nvim_create_autocmd({ 'BufRead', 'BufNewFile' }, {
    group = group,
    pattern = '*.qvs',
    command = 'setfiletype qvasm',
  })
  vim.api.nvim_create_autocmd('FileType', {
    group = group,
    pattern = 'qvasm',
    callback = function(args)
      M.attach(args.buf)
    end,
  })
  -- Buffers that were already open when setup ran.
  for _, bufnr in ipairs(vim.api.nvim_list_bufs()) do
    if vim.api.nvim_buf_is_loaded(bufnr) and vim.bo[bufnr].filetype == 'qvasm' then
      M.attach(bufnr)
    end
  end
end

return M
