-- nvim-dap for qvasm sources: assembles the current .qvs file with qvasm,
-- then debugs the object with `qvsim --dap`.
--
--   vim.opt.runtimepath:append('/path/to/qvasm/editors/nvim')
--   require('qvasm_dap').setup()            -- or setup({ qvasm = ..., qvsim = ... })
--
-- Then, in a .qvs buffer (filetype qvasm), :lua require('dap').continue()
-- assembles it and starts the session; breakpoints are set with
-- require('dap').toggle_breakpoint() as usual.
local M = {}

-- Assembles the current buffer's file; returns the object's path, or
-- aborts the launch with the assembler's messages.
local function assemble(qvasm)
  local dap = require('dap')
  vim.cmd('silent! write')
  local source = vim.fn.expand('%:p')
  local object = vim.fn.fnamemodify(source, ':r') .. '.qvo'
  local out = vim.fn.system({ qvasm, '-o', object, source })
  if vim.v.shell_error ~= 0 then
    vim.notify('qvasm failed:\n' .. out, vim.log.levels.ERROR)
    return dap.ABORT or error('qvasm failed')
  end
  return object
end

function M.setup(opts)
  opts = opts or {}
  local qvasm = opts.qvasm or 'qvasm'
  local dap = require('dap')
  dap.adapters.qvsim = {
    type = 'executable',
    command = opts.qvsim or 'qvsim',
    args = { '--dap' },
  }
  dap.configurations.qvasm = {
    {
      type = 'qvsim',
      request = 'launch',
      name = 'Assemble and debug this file',
      program = function() return assemble(qvasm) end,
      cwd = '${fileDirname}',
      stopOnEntry = false,
    },
    {
      type = 'qvsim',
      request = 'launch',
      name = 'Assemble and debug this file, with arguments and an input file',
      program = function() return assemble(qvasm) end,
      args = function()
        return vim.split(vim.fn.input('Arguments: '), ' ', { trimempty = true })
      end,
      stdin = function()
        local name = vim.fn.input('Standard input from (empty: none): ', '', 'file')
        return name ~= '' and vim.fn.fnamemodify(name, ':p') or nil
      end,
      cwd = '${fileDirname}',
      stopOnEntry = true,
    },
  }
end

return M
