import { describe, it, expect } from 'vitest'
import { queryFrom } from '../src/lib/list.js'

describe('a list query read from the URL', () => {
  const defaults = { page: 1, page_size: 20, job_id: '', sort: 'job_fit' }
  const choices = { page_size: [20, 50, 100], sort: ['job_fit', 'avg', 'recent'] }

  it.each([
    ['a size of the selector', { page_size: '50' }, { page_size: 50 }],
    ['a size beyond the selector', { page_size: '20000' }, { page_size: 20 }],
    ['a size between the selector sizes', { page_size: '30' }, { page_size: 20 }],
    ['a negative size', { page_size: '-5' }, { page_size: 20 }],
    ['a fractional size', { page_size: '50.5' }, { page_size: 20 }],
    ['a size that is no number', { page_size: '1e9' }, { page_size: 20 }],
    ['a repeated size, first one wins', { page_size: ['100', '20000'] }, { page_size: 100 }],
    ['an unknown sort', { sort: 'ssn' }, { sort: 'job_fit' }],
    ['a page number', { page: '7' }, { page: 7 }],
    ['page zero', { page: '0' }, { page: 1 }],
    ['a negative page', { page: '-3' }, { page: 1 }],
    ['a fractional page', { page: '2.5' }, { page: 1 }],
    ['a free text filter is kept', { job_id: '12' }, { job_id: '12' }],
  ])('%s', (_, given, expected) => {
    expect(queryFrom(given, defaults, choices)).toEqual({ ...defaults, ...expected })
  })
})
