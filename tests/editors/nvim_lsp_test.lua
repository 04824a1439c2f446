-- Run by nvim_lsp_test.py: nvim --headless -u NONE with editors/nvim on
-- the runtime path, QVASM_LSP naming the server and QVASM_FIXTURE a copy
-- of lsp_errors.qvs. Drives Neovim's own client through the set-up of
-- qvasm_lsp.lua; writes one line per check to QVASM_RESULT and quits with
-- status 0 only when every check passed.
local out = {}
local failed = 0

local function check(name, ok, detail)
  if ok then
    table.insert(out, 'ok ' .. name)
  else
    failed = failed + 1
    table.insert(out, 'FAIL ' .. name .. ': ' .. tostring(detail))
  end
end

local function finish()
  table.insert(out, string.format('%d failed', failed))
  vim.fn.writefile(out, os.getenv('QVASM_RESULT'))
  vim.cmd(failed == 0 and 'qall!' or 'cquit! 1')
end

local ok, err = pcall(function()
  require('qvasm_lsp').setup({ cmd = { os.getenv('QVASM_LSP') } })
  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('QVASM_FIXTURE')))
  local buf = vim.api.nvim_get_current_buf()
  check('file type', vim.bo.filetype == 'qvasm', vim.bo.filetype)

  local function diagnostics_are(n)
    return vim.wait(10000, function() return #vim.diagnostic.get(buf) == n end, 20)
  end
  check('two diagnostics arrive', diagnostics_are(2), #vim.diagnostic.get(buf))
  local by_line = {}
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    by_line[d.lnum] = d
  end
  -- (0-based line, column of the field or term, text)
  for _, want in ipairs({ { 5, 8, "unknown operation code `FOO'" }, { 7, 17, 'undefined symbol: Nowhere' } }) do
    local d = by_line[want[1]]
    check('diagnostic on line ' .. (want[1] + 1),
      d and d.col == want[2] and d.message:find(want[3], 1, true) and d.severity == vim.diagnostic.severity.ERROR,
      d and string.format('col %d, severity %d, %q', d.col, d.severity, d.message) or 'none')
  end

  -- Go to definition: from the use of Count to its label.
  vim.api.nvim_win_set_cursor(0, { 4, 18 })
  vim.lsp.buf.definition()
  check('definition', vim.wait(5000, function()
    return vim.api.nvim_win_get_cursor(0)[1] == 2
  end, 20), vim.inspect(vim.api.nvim_win_get_cursor(0)))
  check('definition column', vim.api.nvim_win_get_cursor(0)[2] == 0, vim.inspect(vim.api.nvim_win_get_cursor(0)))

  -- Hover over Count: its value.
  local params = { textDocument = vim.lsp.util.make_text_document_params(buf), position = { line = 3, character = 18 } }
  local replies = vim.lsp.buf_request_sync(buf, 'textDocument/hover', params, 5000) or {}
  local text = ''
  for _, reply in pairs(replies) do
    if reply.result and reply.result.contents then
      local lines = vim.lsp.util.convert_input_to_markdown_lines(reply.result.contents)
      text = text .. table.concat(lines, '\n')
    end
  end
  -- its value in hex (and decimal) and where it is defined
  check('hover names the value', text:find('Count', 1, true) and text:match('#0*3%f[^%x]') and text:find('line 2', 1, true), text)

  -- Inlay hints as virtual text at the ends of lines: the location and
  -- the tetra of SET $1,Count.
  local ns = vim.api.nvim_get_namespaces()['qvasm_lsp_inlay_hints']
  local function hint_on(line)
    local marks = vim.api.nvim_buf_get_extmarks(buf, ns, { line, 0 }, { line, -1 }, { details = true })
    local texts = {}
    for _, m in ipairs(marks) do
      for _, chunk in ipairs(m[4].virt_text or {}) do
        table.insert(texts, chunk[1])
      end
    end
    return table.concat(texts)
  end
  check('inlay hint', vim.wait(5000, function() return hint_on(3):find('100: e3010003', 1, true) ~= nil end, 20), hint_on(3))

  -- An edit goes to the server, incrementally: fixing the operation leaves
  -- one diagnostic.
  vim.api.nvim_buf_set_text(buf, 5, 8, 5, 11, { 'SWYM' })
  check('an edit is assembled again', diagnostics_are(1), vim.inspect(vim.diagnostic.get(buf)))

  -- Switched off, the hints go.
  require('qvasm_lsp').configure({ inlayHints = false })
  check('hints switched off', vim.wait(5000, function() return hint_on(3) == '' end, 20), hint_on(3))
end)
if not ok then
  failed = failed + 1
  table.insert(out, 'FAIL the script stopped: ' .. tostring(err))
end
finish()
