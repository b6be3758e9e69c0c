import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { useOrderCard } from '@/components/orders/orderCard'
import { i18n } from '@/i18n'
import { useUiStore } from '@/stores/ui'
import { deferred, flush, installFakeShell, type FakeShell } from './support/fakeShell'

let shell: FakeShell

beforeEach(() => {
  setActivePinia(createPinia())
  i18n.global.locale.value = 'en'
  shell = installFakeShell()
})

const toasts = () => useUiStore().toasts.map((toast) => [toast.kind, toast.message])
const argsOf = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

describe('opening an order card', () => {
  it('opens one card of an order at a time, others meanwhile, and marks it until it is open', async () => {
    const answers = new Map([
      ['1', deferred<null>()],
      ['2', deferred<null>()],
    ])
    shell.on('open_summary_pdf', ({ orderId }) => answers.get(orderId as string)!.promise)
    const { opening, openCard } = useOrderCard()
    const first = openCard('1')
    void openCard('1')
    void openCard('2')
    expect([...opening]).toEqual(['1', '2'])
    answers.get('1')!.resolve(null)
    await first
    expect([...opening]).toEqual(['2'])
    answers.get('2')!.resolve(null)
    await flush()
    expect(opening.size).toBe(0)
    expect(argsOf('open_summary_pdf')).toEqual([{ orderId: '1' }, { orderId: '2' }])
    expect(toasts()).toEqual([])
  })

  it.each([
    ['an error record', { code: 'api', message: 'Zamówienie starsze niż 28 dni.' }, 'Zamówienie starsze niż 28 dni.'],
    ['a record without a message', { code: 'other', message: '' }, "Couldn't download the order card."],
    ['a plain text', 'invalid args', "Couldn't download the order card."],
  ])('a card that cannot be opened (%s) is an error toast, and can be tried again', async (_, failure, message) => {
    shell.on('open_summary_pdf', () => {
      throw failure
    })
    const { opening, openCard } = useOrderCard()
    await openCard('1')
    expect(toasts()).toEqual([['error', message]])
    expect(opening.size).toBe(0)
    await openCard('1')
    expect(argsOf('open_summary_pdf')).toHaveLength(2)
  })
})

describe('printing order cards', () => {
  it.each([
    ['queued', { queued: ['1', '2'], skippedPrinted: [], skippedUnavailable: [] }, [['info', 'Sent to printer: 2']]],
    // What was skipped is the caller's to tell.
    ['skipped only', { queued: [], skippedPrinted: ['1'], skippedUnavailable: ['2'] }, []],
  ])('%s: the answer goes to the caller, the queued ones are told', async (_, answer, expected) => {
    shell.on('print_cards', () => answer)
    const { printCards } = useOrderCard()
    expect(await printCards(['1', '2'], true)).toEqual(answer)
    expect(argsOf('print_cards')).toEqual([{ orderIds: ['1', '2'], force: true }])
    expect(toasts()).toEqual(expected)
  })

  it.each([
    ['an error record', { code: 'print', message: 'Drukowanie jest wyłączone.' }, 'Drukowanie jest wyłączone.'],
    ['a plain text', 'Drukarka niedostępna', 'Drukarka niedostępna'],
  ])('a refusal (%s) is an error toast with its text', async (_, failure, message) => {
    shell.on('print_cards', () => {
      throw failure
    })
    const { printCards } = useOrderCard()
    expect(await printCards(['1'], false)).toBeNull()
    expect(toasts()).toEqual([['error', message]])
  })
})
